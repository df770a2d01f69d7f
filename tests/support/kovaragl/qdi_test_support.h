// QDI headers, destinations and a lossy frame writer for the codec tests.
#pragma once

#include "common/kovaragl/kgl_image_decoder.h"
#include "common/kovaragl/kgl_image_encoder.h"
#include "common/kovaragl/qdi_image_info.h"

#include "codec/kgl_huffman_context.h"

#include "tests/support/codec/code_stream_helpers.h"

#include <gtest/gtest.h>

#include <functional>

#include <vector>

inline QDIImageInfo QDILosslessHeader(int32_t width, int32_t height, uint32_t degree, uint32_t format,
                                      uint32_t bits, int32_t architecture)
{
    QDIImageInfo info;
    info.version = qdiVersionLossless2;
    info.transformation = qdiTransformLossless;
    info.architecture = architecture;
    info.formatType = format;
    info.width = width;
    info.height = height;
    info.bitsPerPixel = bits;
    info.blockingDegree = degree;
    return info;
}

// Starts from the lossless header with blocking degree 3 and the Huffman architecture fixed, then
// replaces the version and transformation, which would otherwise still say lossless.
inline QDIImageInfo QDILossyHeader(int32_t width, int32_t height, uint32_t transform, uint32_t sampling,
                                   uint32_t format, uint32_t bits)
{
    QDIImageInfo info = QDILosslessHeader(width, height, 3, format, bits, qdiArchitectureHuffman);
    info.version = qdiVersionLossy;
    info.transformation = transform;
    info.samplingFlags = sampling;
    return info;
}

// A destination of packed pixels of depth bits.
inline KovaraGL::KGLImageInfo QDIDestination(int32_t width, int32_t height, uint32_t format, uint32_t depth)
{
    KovaraGL::KGLImageInfo d;
    d.format = format;
    d.depth = depth;
    d.width = width;
    d.height = height;
    // Lines are packed without padding: 5 pixels of 24 bits give a pixel pitch of 3 and a line
    // pitch of 15. The pixel buffer must hold height times that.
    d.pitchPixel = static_cast<int32_t>(depth / 8);
    d.pitchLine = width * d.pitchPixel;
    return d;
}

// Decodes a frame held in memory.
inline int QDIDecode(Qorda::KGLImageDecoder &decoder, const std::vector<uint8_t> &frame,
                     const KovaraGL::KGLImageInfo &destination, void *pixels, uint32_t flags)
{
    // The input and bit stream are new for each call, so no read position carries over. The
    // decoder is the caller's, and with it whatever it keeps between frames.
    CodecTest::MemoryInput input(frame);
    Qorda::KGLDecodeBitStream bits(64);
    bits.AttachInputStream(&input);
    return decoder.DecodeImage(destination, pixels, &bits, flags);
}

// Encodes one frame into memory; without result, a failure fails the test.
inline std::vector<uint8_t> QDIEncode(Qorda::KGLImageEncoder &encoder, const KovaraGL::KGLImageInfo &source,
                                      const void *pixels, uint32_t flags, int *result = nullptr)
{
    CodecTest::MemoryOutput output;
    Qorda::KGLEncodeBitStream bits(256);
    bits.m_pOutputStream = &output;
    const int r = encoder.EncodeImage(source, pixels, &bits, flags);
    // A caller that passes result checks the code itself. Otherwise the expectation records the
    // failure without stopping, and the bytes written so far are still returned.
    if (result != nullptr)
        *result = r;
    else
        EXPECT_EQ(r, 0);
    return output.m_data;
}

// A lossy frame written field by field with the Huffman and gamma coders.
struct QDILossyFrame
{
    // Coefficient byte k (zig-zag) of block b of macroblock (mx, my).
    using Coefficient = std::function<int8_t(int mx, int my, int b, int k)>;

    // Bit 0 makes Write put out types and vectors; when it is clear both are ignored.
    uint8_t flags = 0;
    uint8_t override = 0;
    uint8_t base[128] = {};
    std::vector<int8_t> scales;  // two per macroblock (all, with the lapped extra ones)
    std::vector<int8_t> types;   // difference frames with flags bit 0
    std::vector<int8_t> vectors; // four per macroblock, coded form
    // The caller must set these three: left at zero, the frame has no scales and no coefficient
    // rows.
    int across = 0, down = 0, perMacroblock = 0;
    Coefficient coefficient = [](int, int, int, int) -> int8_t { return 0; };

    // The stream has no field markers here, so the order of the calls is the format: header word,
    // one bit, base table, scales, optional types and vectors, then the macroblock rows.
    std::vector<uint8_t> Write() const
    {
        CodecTest::MemoryOutput output;
        Qorda::KGLEncodeBitStream bits(64);
        bits.m_pOutputStream = &output;
        Qorda::KGLHuffmanEncodeContext coder(&bits);
        // The low byte stays zero: flags 1 and override 2 give 0x28010200.
        bits.PutBits((40u << 24) | (uint32_t(flags) << 16) | (uint32_t(override) << 8), 32);
        bits.PutBits(0, 1);
        QordaHuffmanTree tree;
        Qorda::KGLHuffmanEncodeContext::ResetTree(&tree);
        coder.PrepareHuffmanTrees(0);
        for (uint8_t b : base)
            coder.EncodeSymbol(&tree, b);
        std::vector<int8_t> s = scales;
        // Works on a copy, padded with zeros or cut to two per macroblock: 3 across and 2 down
        // give 12. A test may thus set only the first few.
        s.resize(static_cast<size_t>(2 * across * down), 0);
        coder.EncodeGammaCodeBytes(s.data(), static_cast<uint32_t>(s.size()));
        // These are written at the length given, with no padding, so the test has to size them for
        // the frame.
        if (flags & 1) {
            coder.EncodeGammaCodeBytes(types.data(), static_cast<uint32_t>(types.size()));
            coder.EncodeGammaCodeBytes(vectors.data(), static_cast<uint32_t>(vectors.size()));
        }
        for (int my = 0; my < down; ++my) {
            // One row of macroblocks is gathered and coded at a time; 2 across with 6 blocks each
            // take 6 * 64 * 2 = 768 bytes.
            std::vector<uint8_t> row(static_cast<size_t>(perMacroblock) * 64 * across);
            // Blocks are interleaved within a macroblock: coefficient 0 of every block comes
            // first, then coefficient 1 of every block. With 6 blocks, mx 1, k 2, b 3 lands at 384
            // + 12 + 3 = 399.
            for (int mx = 0; mx < across; ++mx)
                for (int k = 0; k < 64; ++k)
                    for (int b = 0; b < perMacroblock; ++b)
                        row[static_cast<size_t>(mx) * perMacroblock * 64 + k * perMacroblock + b] =
                            static_cast<uint8_t>(coefficient(mx, my, b, k));
            coder.EncodeSymbols(row.data(), static_cast<uint32_t>(row.size()));
        }
        // Must come before the data is taken, or bits still held by the coder would be missing
        // from the frame.
        coder.Flush();
        return output.m_data;
    }
};
