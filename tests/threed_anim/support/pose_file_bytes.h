// Raw pieces of the pose files for the tests that lay them out by hand.
#pragma once

#include "tests/support/codec/chunk_bytes.h"

#include <initializer_list>

namespace pose_test {

// A "strings " chunk of the ASCII names.
inline chunk_bytes::Bytes StringsChunk(std::initializer_list<const char *> names)
{
    chunk_bytes::Bytes body;
    for (const char *p : names)
    {
        for (; *p != 0; ++p)
            body.push_back(static_cast<uint8_t>(*p)), body.push_back(0);
        body.push_back(0), body.push_back(0);
    }
    return chunk_bytes::Chunk("strings ", body);
}

} // namespace pose_test
