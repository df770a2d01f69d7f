/*
 * Reads and writes nested chunks by moving one window over an underlying file. The base class
 * converts between file positions and window-relative ones and clips or grows the window; the
 * chunk class adds a stack of records, root first, whose top describes the window in force. Open
 * pushes the root, Descend pushes a child and narrows the window to its body, and Ascend pops it
 * and restores the parent's window from the parent's record. When writing, a chunk header goes out
 * with length 0 and is patched on leaving, so the file must be able to seek back. The position
 * lives in the file alone, so moving the file directly also moves the window's position.
 */
#include "codec/ksys_chunk_file.h"

#include "base/nsl_result.h"

#include <cstring>

NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KFileDomainInterface, KSystem::KFileInterface)
NSL_IMPLEMENT_RUNTIME_CLASS(KSystem::KChunkFile, KSystem::KFileDomainInterface)

namespace KSystem {

// ---- KFileDomainInterface ---------------------------------------------------

KFileDomainInterface::KFileDomainInterface()
    : m_pFile(nullptr), m_bOwned(false), m_nFlags(0), m_nWindowStart(0), m_nWindowLength(0)
{
}

KFileDomainInterface::KFileDomainInterface(KFileInterface *pFile, uint32_t nFlags, int64_t nStart,
                                           int64_t nLength)
    : m_pFile(pFile), m_bOwned(true), m_nFlags(nFlags), m_nWindowStart(nStart), m_nWindowLength(nLength)
{
}

KFileDomainInterface::~KFileDomainInterface()
{
    if (m_bOwned)
        delete m_pFile;
}

// Passing the file already held keeps it alive and changes just its window, flags and ownership. A
// different file replaces the old one, which is deleted first if owned; passing null is how the
// chunk file lets go of its file.
void KFileDomainInterface::Attach(KFileInterface *pFile, bool bOwned, uint32_t nFlags, int64_t nStart,
                                  int64_t nLength)
{
    if (m_bOwned && m_pFile != pFile)
        delete m_pFile;
    m_pFile = pFile;
    m_bOwned = bOwned;
    m_nFlags = nFlags;
    m_nWindowStart = nStart;
    m_nWindowLength = nLength;
}

int64_t KFileDomainInterface::RelativePosition() const
{
    return static_cast<int64_t>(m_pFile->GetPosition()) - m_nWindowStart;
}

uint32_t KFileDomainInterface::Read(void *pBuffer, uint32_t nBytes)
{
    if (m_pFile == nullptr)
        return 0;
    // With a window of 100 bytes and the position at 90, a request for 32 is cut to 10. At or past
    // the end the result is 0, which callers see as the end of the data.
    const int64_t nRemaining = m_nWindowLength - RelativePosition();
    if (nRemaining <= 0)
        return 0;
    if (static_cast<uint64_t>(nRemaining) < nBytes)
        nBytes = static_cast<uint32_t>(nRemaining);
    return m_pFile->GetInputStream()->Read(pBuffer, nBytes);
}

uint32_t KFileDomainInterface::Write(const void *pBuffer, uint32_t nBytes)
{
    if (m_pFile == nullptr)
        return 0;
    if (!IsWriteMode()) {
        const int64_t nRemaining = m_nWindowLength - RelativePosition();
        if (nRemaining <= 0)
            return 0;
        if (static_cast<uint64_t>(nRemaining) < nBytes)
            nBytes = static_cast<uint32_t>(nRemaining);
        return m_pFile->GetOutputStream()->Write(pBuffer, nBytes);
    }
    // Nothing is clipped in write mode. The length is taken from the position after the write, so
    // a short write counts just as far as the file moved, and rewriting bytes inside the window
    // leaves the length alone.
    const uint32_t nWritten = m_pFile->GetOutputStream()->Write(pBuffer, nBytes);
    const int64_t nPosition = RelativePosition();
    if (nPosition > 0 && nPosition > m_nWindowLength)
        m_nWindowLength = nPosition;
    return nWritten;
}

KFileInterface *KFileDomainInterface::Duplicate()
{
    if (m_pFile == nullptr)
        return new KFileDomainInterface;
    // The copy is handed to a window that owns it, even when this object merely borrows its file.
    // The copy's start and length are a snapshot: later growth here does not reach it.
    KFileInterface *pCopy = m_pFile->Duplicate();
    if (pCopy == nullptr)
        return nullptr;
    pCopy->Seek(m_nWindowStart, seekBegin);
    KFileDomainInterface *pWindow = new KFileDomainInterface(pCopy, m_nFlags, m_nWindowStart, m_nWindowLength);
    if (pWindow == nullptr)
        delete pCopy;
    return pWindow;
}

bool KFileDomainInterface::IsSeekable()
{
    return m_pFile != nullptr && m_pFile->IsSeekable();
}

uint64_t KFileDomainInterface::GetLength()
{
    return static_cast<uint64_t>(m_nWindowLength);
}

uint64_t KFileDomainInterface::GetPosition()
{
    if (m_pFile == nullptr)
        return 0;
    return static_cast<uint64_t>(RelativePosition());
}

uint64_t KFileDomainInterface::Seek(int64_t nOffset, int nOrigin)
{
    if (m_pFile == nullptr)
        return 0;
    // Targets are worked out as absolute file offsets, then held to the window. For a window at
    // 100 of length 50, Seek(80, seekBegin) aims at 180: a fixed window stops at 150 and returns
    // 50, while a write-mode window goes to 180 and grows to 80.
    int64_t nTarget;
    switch (nOrigin) {
    case seekBegin:
        nTarget = ChunkBytes::AddSaturated(m_nWindowStart, nOffset);
        break;
    case seekCurrent:
        nTarget = ChunkBytes::AddSaturated(static_cast<int64_t>(m_pFile->GetPosition()), nOffset);
        break;
    case seekEnd:
        nTarget = ChunkBytes::AddSaturated(m_nWindowStart + m_nWindowLength, nOffset);
        break;
    default:
        // An unknown origin takes the offset as an absolute file position; the window limits below
        // still apply.
        nTarget = nOffset;
        break;
    }
    if (nTarget < m_nWindowStart) {
        m_pFile->Seek(m_nWindowStart, seekBegin);
    } else if (IsWriteMode()) {
        m_pFile->Seek(nTarget, seekBegin);
        // The position is read back rather than taken from the target, so the window grows by what
        // the file really did.
        const int64_t nPosition = RelativePosition();
        if (nPosition > m_nWindowLength)
            m_nWindowLength = nPosition;
    } else {
        if (nTarget - m_nWindowStart > m_nWindowLength)
            nTarget = m_nWindowStart + m_nWindowLength;
        m_pFile->Seek(nTarget, seekBegin);
    }
    return static_cast<uint64_t>(RelativePosition());
}

int KFileDomainInterface::SetEndOfFile()
{
    if (m_pFile == nullptr || !IsWriteMode())
        return 1;
    // A file that cannot be cut keeps its length, and so does the window:
    // a chunk header must not claim an end the file does not have.
    if (m_pFile->SetEndOfFile() != 0)
        return 1;
    const int64_t nPosition = RelativePosition();
    if (nPosition > 0)
        m_nWindowLength = nPosition;
    return 0;
}

// ---- KChunkFile -------------------------------------------------------------

KChunkFile::KChunkFile() : m_header{}
{
}

KChunkFile::~KChunkFile()
{
    // The destructor of a derived class has already run, so this completes
    // the chunks with this class's own operations.
    Close();
    m_chunks.RemoveAll();
}

// The identifier is eight bytes without a terminator, so both loops stop at 8. "AB" matches "AB"
// followed by six spaces but not "ABC", because the second loop finds 'C' where it needs a space.
// Text beyond eight characters is not compared.
bool KChunkFile::MatchChunkID(const char *pId, const char *pszId)
{
    if (pId == nullptr || pszId == nullptr)
        return false;
    uint32_t i = 0;
    for (; i < 8 && pszId[i] != '\0'; ++i) {
        if (pId[i] != pszId[i])
            return false;
    }
    for (; i < 8; ++i) {
        if (pId[i] != ' ')
            return false;
    }
    return true;
}

void KChunkFile::MakeFileHeader(FILE_HEADER *pHeader, uint32_t nVersion, const char *pszDescription)
{
    if (pHeader == nullptr)
        return;
    std::memcpy(pHeader->m_signature, g_kChunkFileSignature, sizeof(pHeader->m_signature));
    pHeader->m_nVersion = nVersion;
    pHeader->m_nReserved = 0;
    // Clearing first keeps stray memory out of the file. A description that fills the field
    // completely leaves no terminating zero, so readers must go by the field size.
    std::memset(pHeader->m_description, 0, sizeof(pHeader->m_description));
    if (pszDescription == nullptr)
        return;
    for (uint32_t i = 0; i < FILE_HEADER::DescriptionSize && pszDescription[i] != '\0'; ++i)
        pHeader->m_description[i] = pszDescription[i];
}

KChunkFile::CHUNK_RECORD *KChunkFile::CurrentRecord()
{
    const uint32_t nDepth = m_chunks.GetLength();
    return nDepth != 0 ? m_chunks.GetAt(nDepth - 1) : nullptr;
}

const KChunkFile::CHUNK_RECORD *KChunkFile::GetCurrentRecord() const
{
    const uint32_t nDepth = m_chunks.GetLength();
    return nDepth != 0 ? m_chunks.GetAt(nDepth - 1) : nullptr;
}

bool KChunkFile::IsCurrentChunk(const char *pszId) const
{
    const CHUNK_RECORD *pRecord = GetCurrentRecord();
    return pRecord != nullptr && MatchChunkID(pRecord->m_id, pszId);
}

// Descend overwrites the window with the child's, so a parent's length survives just in its
// record. Updating the record after each operation that can grow or cut the window keeps it ready
// for that moment.
void KChunkFile::KeepLength()
{
    CHUNK_RECORD *pRecord = CurrentRecord();
    if (pRecord != nullptr && IsWriteMode())
        pRecord->m_nLength = m_nWindowLength;
}

int KChunkFile::Open(KFileInterface *pFile, bool bOwned, uint32_t nFlags, const FILE_HEADER *pHeader)
{
    // Whatever was open is completed and released before the new file is looked at, so a failed
    // Open still ends the previous container.
    Close();
    if (pFile == nullptr)
        return 1;
    uint8_t bytes[FILE_HEADER::Size];
    FILE_HEADER header;
    if ((nFlags & domainWrite) != 0) {
        if (pHeader == nullptr)
            return 1;
        pHeader->Store(bytes);
        if (pFile->GetOutputStream()->Write(bytes, sizeof(bytes)) != sizeof(bytes))
            return 1;
        header = *pHeader;
    } else {
        if (pFile->GetInputStream()->Read(bytes, sizeof(bytes)) != sizeof(bytes))
            return 1;
        header.Load(bytes);
        if (std::memcmp(header.m_signature, g_kChunkFileSignature, sizeof(header.m_signature)) != 0)
            return 1;
    }
    // The header is read or written at the file's current position, so a container may start
    // anywhere in the file. The root body begins right behind it, and in write mode it also counts
    // bytes the file already had there.
    const int64_t nPosition = static_cast<int64_t>(pFile->GetPosition());
    int64_t nLength = static_cast<int64_t>(pFile->GetLength()) - nPosition;
    if (nLength < 0)
        nLength = 0;
    // The root's identifier stays all zero bytes, which matches no text, since a match needs
    // either equal characters or spaces.
    CHUNK_RECORD root = {};
    root.m_nLength = nLength;
    root.m_nBodyStart = nPosition;
    if (m_chunks.Add(root) < 0)
        return 1;
    m_header = header;
    // Attaching comes last, after each step that can fail, so on an error the caller still holds
    // the file and must dispose of it.
    Attach(pFile, bOwned, nFlags, nPosition, nLength);
    return 0;
}

int KChunkFile::Close()
{
    int nResult = 0;
    if (m_pFile != nullptr && IsWriteMode()) {
        while (m_chunks.GetLength() > 1) {
            // Each Ascend removes one record, innermost first, because a parent's length depends
            // on where its child ended. A failed Ascend leaves its record on the stack, so without
            // the break this loop would not end.
            if (Ascend() != 0) {
                nResult = 1;
                break;
            }
        }
    }
    m_chunks.RemoveAll();
    Attach(nullptr, false, 0, 0, 0);
    return nResult;
}

int KChunkFile::Descend(const char *pszId)
{
    if (m_pFile == nullptr || m_chunks.GetLength() == 0)
        return 1;
    uint8_t bytes[CHUNK_HEADER::Size];
    CHUNK_HEADER header;
    int64_t nBodyStart;
    if (IsWriteMode()) {
        if (pszId == nullptr)
            return 1;
        uint32_t i = 0;
        for (; i < 8 && pszId[i] != '\0'; ++i)
            header.m_id[i] = pszId[i];
        for (; i < 8; ++i)
            header.m_id[i] = ' ';
        // The length is unknown until the chunk is left; this zero holds the place that Ascend
        // later overwrites.
        header.m_nLength = 0;
        header.Store(bytes);
        // This goes straight to the file, so the parent's window does not grow yet. Ascend makes
        // up for it by extending the parent to the child's end, header included.
        if (m_pFile->GetOutputStream()->Write(bytes, sizeof(bytes)) != sizeof(bytes)) {
            nslTrace("failed to write chunk header '%s'\n", pszId);
            return 1;
        }
        nBodyStart = static_cast<int64_t>(m_pFile->GetPosition());
    } else {
        for (;;) {
            // Read is clipped to the current chunk, so running out of siblings shows as a short
            // read and ends the search. The search runs forward from the current position and does
            // not return to chunks already passed.
            if (Read(bytes, sizeof(bytes)) != sizeof(bytes))
                return 1;
            header.Load(bytes);
            nBodyStart = static_cast<int64_t>(m_pFile->GetPosition());
            // A body longer than what is left of the current chunk is
            // damage: passing over it would leave the chunk, and a length
            // of 2^63 or more would seek back to this same header.
            const int64_t nLeft = m_nWindowStart + m_nWindowLength - nBodyStart;
            // For a window at 100 of length 50 and a body starting at 116, 34 bytes are left: a
            // length of 34 is accepted, 35 fails.
            if (nLeft < 0 || header.m_nLength > static_cast<uint64_t>(nLeft))
                return 1;
            if (pszId == nullptr || MatchChunkID(header.m_id, pszId))
                break;
            Seek(static_cast<int64_t>(header.m_nLength), seekCurrent);
        }
    }
    CHUNK_RECORD record;
    std::memcpy(record.m_id, header.m_id, sizeof(record.m_id));
    record.m_nLength = IsWriteMode() ? 0 : static_cast<int64_t>(header.m_nLength);
    record.m_nBodyStart = nBodyStart;
    if (m_chunks.Add(record) < 0)
        return 1;
    // From here on reads, writes and seeks are relative to the new body, and the file already
    // stands at its first byte.
    m_nWindowStart = record.m_nBodyStart;
    m_nWindowLength = record.m_nLength;
    return 0;
}

int KChunkFile::Ascend()
{
    if (m_pFile == nullptr || m_chunks.GetLength() == 0)
        return 1;
    if (m_chunks.GetLength() == 1)
        return 0;
    // The end must be saved now, as the window fields are about to take the parent's values.
    const int64_t nEnd = m_nWindowStart + m_nWindowLength;
    if (IsWriteMode()) {
        CHUNK_RECORD *pRecord = CurrentRecord();
        pRecord->m_nLength = m_nWindowLength;
        CHUNK_HEADER header;
        std::memcpy(header.m_id, pRecord->m_id, sizeof(header.m_id));
        header.m_nLength = static_cast<uint64_t>(pRecord->m_nLength);
        uint8_t bytes[CHUNK_HEADER::Size];
        header.Store(bytes);
        // The header lies in front of the window, where this class's own Seek would stop at the
        // body start, so the file is moved directly.
        m_pFile->Seek(m_nWindowStart - static_cast<int64_t>(CHUNK_HEADER::Size), seekBegin);
        if (m_pFile->GetOutputStream()->Write(bytes, sizeof(bytes)) != sizeof(bytes))
            return 1;
    }
    // Going to the chunk's end, however much of the body was used, puts the next Descend at the
    // following sibling's header when reading and appends after this chunk when writing.
    m_pFile->Seek(nEnd, seekBegin);
    m_chunks.RemoveOneAt(m_chunks.GetLength() - 1);
    CHUNK_RECORD *pParent = CurrentRecord();
    m_nWindowStart = pParent->m_nBodyStart;
    m_nWindowLength = pParent->m_nLength;
    if (IsWriteMode()) {
        // A parent body at 40 with length 0 and a child ending at 76 gives the parent length 36. A
        // parent that already reaches further keeps its length.
        if (nEnd - pParent->m_nBodyStart > m_nWindowLength)
            m_nWindowLength = nEnd - pParent->m_nBodyStart;
        pParent->m_nLength = m_nWindowLength;
    }
    return 0;
}

uint32_t KChunkFile::Write(const void *pBuffer, uint32_t nBytes)
{
    const uint32_t nWritten = KFileDomainInterface::Write(pBuffer, nBytes);
    KeepLength();
    return nWritten;
}

uint64_t KChunkFile::Seek(int64_t nOffset, int nOrigin)
{
    const uint64_t nPosition = KFileDomainInterface::Seek(nOffset, nOrigin);
    KeepLength();
    return nPosition;
}

int KChunkFile::SetEndOfFile()
{
    const int nResult = KFileDomainInterface::SetEndOfFile();
    KeepLength();
    return nResult;
}

} // namespace KSystem
