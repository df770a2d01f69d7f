/*
 * Walks a source file and the destination, which is this object, in step: Descend and Ascend move
 * both, while reads and seeks go to the source and writes to the destination. Chunks passed on the
 * way are copied through CopyCurrentChunk. Two flags steer this: m_bModified tells Ascend whether
 * the caller replaced the chunk's content, and m_bCopyFailed keeps a failed copy until Close
 * reports it.
 */
#include "codec/ksys_chunk_file_editor.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KChunkFileEditor, KSystem::KChunkFile)

namespace KSystem {

namespace {

// Bodies are copied through one buffer of this size.
const uint32_t kCopyBlock = 16384;

// The open flags of the destination: write mode, with the bits the file
// layer passes through.
const uint32_t kDestinationFlags = 0x85;

} // namespace

KChunkFileEditor::KChunkFileEditor() : m_bModified(false), m_bCopyFailed(false)
{
}

KChunkFileEditor::~KChunkFileEditor()
{
    // The destination is completed first, through this class's own Ascend,
    // while the source is still open.
    Close();
}

int KChunkFileEditor::Open(KFileInterface *pDestination, bool bDestinationOwned, KFileInterface *pSource,
                           bool bSourceOwned)
{
    // The previous destination is completed from the previous source.
    Close();
    // The source comes first because its header is needed to open the destination; a bad source
    // leaves the destination unopened.
    const int nResult = m_source.Open(pSource, bSourceOwned, 0, nullptr);
    if (nResult != 0)
        return nResult;
    const FILE_HEADER header = m_source.GetFileHeader();
    const int nDestination = KChunkFile::Open(pDestination, bDestinationOwned, kDestinationFlags, &header);
    if (nDestination == 0) {
        m_bModified = false;
        m_bCopyFailed = false;
    }
    return nDestination;
}

int KChunkFileEditor::Close()
{
    int nResult = 0;
    if (m_pFile != nullptr && IsWriteMode() && m_source.GetDepth() != 0) {
        // Stops at depth 1, the root body, which must stay open to receive the remaining top-level
        // chunks.
        while (GetDepth() > 1) {
            if (Ascend() != 0) {
                nResult = 1;
                break;
            }
        }
        if (nResult == 0 && GetDepth() == 1 && m_source.GetDepth() == 1)
            nResult = CopyChunks();
    }
    const int nClose = KChunkFile::Close();
    const bool bFailed = m_bCopyFailed;
    m_bCopyFailed = false;
    return nResult != 0 || bFailed ? 1 : nClose;
}

uint32_t KChunkFileEditor::Read(void *pBuffer, uint32_t nBytes)
{
    return m_source.Read(pBuffer, nBytes);
}

uint32_t KChunkFileEditor::Write(const void *pBuffer, uint32_t nBytes)
{
    // Set whatever the write achieves, so even a zero-byte Write stops Ascend from copying the
    // source's sub-chunks.
    m_bModified = true;
    return KChunkFile::Write(pBuffer, nBytes);
}

uint64_t KChunkFileEditor::GetLength()
{
    return m_source.GetLength();
}

uint64_t KChunkFileEditor::Seek(int64_t nOffset, int nOrigin)
{
    return m_source.Seek(nOffset, nOrigin);
}

uint64_t KChunkFileEditor::GetPosition()
{
    return m_source.GetPosition();
}

int KChunkFileEditor::CopyCurrentChunk()
{
    const int nResult = CopyChunkBody();
    if (nResult != 0)
        m_bCopyFailed = true;
    return nResult;
}

int KChunkFileEditor::CopyChunkBody()
{
    const CHUNK_RECORD *pRecord = m_source.GetCurrentRecord();
    if (pRecord == nullptr)
        return 1;
    CHUNK_HEADER header;
    std::memcpy(header.m_id, pRecord->m_id, sizeof(header.m_id));
    header.m_nLength = static_cast<uint64_t>(pRecord->m_nLength);
    uint8_t bytes[CHUNK_HEADER::Size];
    header.Store(bytes);
    // The base Write is named explicitly: the override would set m_bModified and make a copy look
    // like the caller's own content.
    if (KChunkFile::Write(bytes, sizeof(bytes)) != sizeof(bytes))
        return 1;
    uint8_t buffer[kCopyBlock];
    uint64_t nLeft = header.m_nLength;
    m_source.Seek(0, seekBegin);
    while (nLeft != 0) {
        // A body of 40000 bytes goes in pieces of 16384, 16384 and 7232; a short read only adds
        // another pass.
        const uint32_t nPiece = nLeft < kCopyBlock ? static_cast<uint32_t>(nLeft) : kCopyBlock;
        const uint32_t nRead = m_source.Read(buffer, nPiece);
        // A source that ends before its recorded length is damaged: the
        // copy would be a chunk whose header lies about its body.
        if (nRead == 0)
            return 1;
        if (KChunkFile::Write(buffer, nRead) != nRead)
            return 1;
        nLeft -= nRead;
    }
    return 0;
}

int KChunkFileEditor::Descend(const char *pszId)
{
    if (m_pFile == nullptr || pszId == nullptr)
        return 1;
    // A null id enters whatever chunk comes next, so each one that does not match can be copied
    // before it is left.
    int nResult = m_source.Descend(nullptr);
    while (nResult == 0) {
        if (m_source.IsCurrentChunk(pszId)) {
            m_bModified = false;
            return KChunkFile::Descend(pszId);
        }
        if (CopyCurrentChunk() != 0)
            return 1;
        m_source.Ascend();
        nResult = m_source.Descend(nullptr);
    }
    return nResult;
}

int KChunkFileEditor::Ascend()
{
    // The root is excluded here; Close copies its remaining chunks.
    if (m_pFile != nullptr && GetDepth() > 1 && !m_bModified) {
        if (CopyChunks() != 0)
            return 1;
    }
    // Cleared for the parent's sake: its remaining source sub-chunks are still copied when it is
    // left unwritten.
    m_bModified = false;
    m_source.Ascend();
    return KChunkFile::Ascend();
}

int KChunkFileEditor::CopyChunks()
{
    while (m_source.Descend(nullptr) == 0) {
        if (CopyCurrentChunk() != 0)
            return 1;
        m_source.Ascend();
    }
    return 0;
}

} // namespace KSystem
