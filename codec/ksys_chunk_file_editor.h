// KSystem::KChunkFileEditor: rewrites a chunk file into a new one.  The
// destination is this object, opened for writing with the source's file
// header; the source is a chunk file opened for reading.  Chunks the caller
// descends into are replaced by what the caller writes; a chunk entered and
// left without writing keeps its source sub-chunks; chunks passed over are
// copied unchanged, in their order.  Reads, the length, seeks and the
// position act on the source's current chunk.
#pragma once

#include "codec/ksys_chunk_file.h"

namespace KSystem {

class NSL_EXPORT KChunkFileEditor : public KChunkFile
{
    NSL_DECLARE_RUNTIME_CLASS(KChunkFileEditor)

public:
    KChunkFileEditor();
    virtual ~KChunkFileEditor();

    // Opens the source for reading, then the destination for writing with
    // the source's header.  0 on success, else the failure code.
    int Open(KFileInterface *pDestination, bool bDestinationOwned, KFileInterface *pSource, bool bSourceOwned);

    const KChunkFile &GetSource() const { return m_source; }

    // Completes the destination: every open chunk is left through Ascend
    // and the source's chunks after the last one entered at the top level
    // are copied, so nothing the caller did not replace is lost.  1 when
    // that fails or an earlier copy fell short (the destination is then
    // incomplete).  The source stays open until the editor is destroyed or
    // reopened.
    int Close() override;

    uint32_t Read(void *pBuffer, uint32_t nBytes) override;
    uint32_t Write(const void *pBuffer, uint32_t nBytes) override;
    uint64_t GetLength() override;
    uint64_t Seek(int64_t nOffset, int nOrigin) override;
    uint64_t GetPosition() override;
    // Copies the source's chunks of this level up to the first one with the
    // identifier, then enters it in both files (the destination's anew).
    // Fails when the source has no such chunk (every chunk of the level is
    // then copied) or a copy falls short.
    int Descend(const char *pszId) override;
    // Copies the source's remaining sub-chunks when nothing was written into
    // the destination's chunk, then leaves the chunk in both files.
    int Ascend() override;
    // Copies every remaining sub-chunk of the source's current chunk.  1
    // when a write fell short or the source ended inside a chunk.
    virtual int CopyChunks();

protected:
    // Copies the source's current chunk (header and body) into the
    // destination's current chunk.
    int CopyCurrentChunk();
    int CopyChunkBody();

    KChunkFile m_source;
    bool m_bModified;
    // A copy fell short since the destination was opened.
    bool m_bCopyFailed;
};

} // namespace KSystem
