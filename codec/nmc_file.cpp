/*
 * Presents the current chunk of a container as a file of its own. A linked stack of Chunk records,
 * innermost at m_pChunk, holds each open chunk's absolute body start and its length, and reads,
 * writes and seeks are translated through the top record. Open pushes the root body, Descend
 * pushes a chunk, and Ascend pops one after completing its header when writing; Close ascends
 * until the stack is empty. Lengths are brought up to date late, by seeks and Ascend, and a
 * finished chunk's end is carried into its parent.
 */
#include "codec/nmc_file.h"

#include <cstring>
#include <new>

NSL_IMPLEMENT_RUNTIME_CLASS(NMCFile, NSLFileObject)

namespace {

// A stored length of this value makes Descend take the body as running to the end of the file.
const uint64_t kAllOnesLength = ~static_cast<uint64_t>(0);
// The previous generation keeps at most this many description characters.
const uint32_t kDescriptionLimit = 41;

uint64_t g_nSignature = KSystem::ChunkBytes::Load64(KSystem::g_kChunkFileSignature);

// The 8 id bytes of a caller's id: its characters up to a terminator, the
// rest zero, so a short text is never read past its end.
void CopyId(char *pId, const char *pszId)
{
    // "AB" becomes those two characters and six zeros, so an id stored with padding spaces matches
    // only when the caller passes the spaces too.
    uint32_t i = 0;
    for (; i < 8 && pszId[i] != '\0'; ++i)
        pId[i] = pszId[i];
    for (; i < 8; ++i)
        pId[i] = '\0';
}

} // namespace

NMCFile::NMCFile() : m_pFile(nullptr), m_pOwnedFile(nullptr), m_pChunk(nullptr), m_header{}
{
}

NMCFile::~NMCFile()
{
    // During destruction the virtual Ascend called by Close is NMCFile's own, so a derived class
    // that overrides it must close in its own destructor.
    Close();
}

const char *NMCFile::DefaultDescription(uint32_t nVersion)
{
    switch (nVersion) {
    case 0x02000400:
        return "Qorda-Archive file";
    case 0x03000100:
        return "Qorda Dense Image format";
    case 0x03001100:
        return "NGL-3D surface attribute file";
    case 0x03001200:
        return "NGL-3D model object file";
    default:
        return "undefined NMC file";
    }
}

void NMCFile::MakeFileHeader(FILE_HEADER *pHeader, uint32_t nVersion, const char *pszDescription)
{
    if (pHeader == nullptr)
        return;
    KSystem::ChunkBytes::Store64(pHeader->m_signature, g_nSignature);
    pHeader->m_nVersion = nVersion;
    pHeader->m_nReserved = 0;
    std::memset(pHeader->m_description, 0, sizeof(pHeader->m_description));
    if (pszDescription == nullptr)
        pszDescription = DefaultDescription(nVersion);
    // Stopping at 41 of 48 characters leaves at least seven zeros from the memset, so the text is
    // terminated.
    for (uint32_t i = 0; i < kDescriptionLimit && pszDescription[i] != '\0'; ++i)
        pHeader->m_description[i] = pszDescription[i];
}

uint64_t NMCFile::QuerySignature()
{
    return g_nSignature;
}

// Affects later Open and MakeFileHeader calls. Open writes the caller's header as given, so one
// made before the change keeps the old signature.
uint64_t NMCFile::ReplaceSignature(uint64_t nSignature)
{
    const uint64_t nPrevious = g_nSignature;
    g_nSignature = nSignature;
    return nPrevious;
}

// Reports no failure: without memory m_pChunk stays as it was, and callers detect that by
// comparing it with its earlier value.
void NMCFile::PushChunk(bool bWriting, uint64_t nBodyStart, const char *pId, uint64_t nLength)
{
    Chunk *pChunk = new (std::nothrow) Chunk;
    if (pChunk == nullptr)
        return;
    pChunk->m_pParent = m_pChunk;
    pChunk->m_bWriting = bWriting;
    pChunk->m_nBodyStart = nBodyStart;
    if (pId != nullptr)
        std::memcpy(pChunk->m_id, pId, 8);
    else
        std::memset(pChunk->m_id, 0, 8);
    pChunk->m_nLength = nLength;
    m_pChunk = pChunk;
}

void NMCFile::PopChunk()
{
    Chunk *pChunk = m_pChunk;
    if (pChunk == nullptr)
        return;
    m_pChunk = pChunk->m_pParent;
    delete pChunk;
}

// Drops the records without completing any header, unlike Ascend.
void NMCFile::FreeChunks()
{
    while (m_pChunk != nullptr)
        PopChunk();
}

NSLResult NMCFile::Open(NSLFileObject *pFile, const FILE_HEADER *pHeader)
{
    Close();
    if (pFile == nullptr)
        return NSL_RESULT_FAILED;
    m_pFile = pFile;
    m_nOpenFlags = pFile->GetOpenFlags();
    uint8_t bytes[FILE_HEADER::Size];
    if ((m_nOpenFlags & modeCreate) != 0 && pHeader != nullptr) {
        pHeader->Store(bytes);
        if (pFile->Write(bytes, sizeof(bytes)) != sizeof(bytes)) {
            m_pFile = nullptr;
            return NSL_RESULT_FAILED;
        }
        m_header = *pHeader;
        PushChunk(true, pFile->GetLargePosition(), nullptr, 0);
    } else {
        // A file opened with modeCreate but given no header is read; clearing the bit makes
        // IsWriting false, so Descend searches instead of starting chunks.
        m_nOpenFlags &= ~static_cast<uint32_t>(modeCreate);
        FILE_HEADER header;
        if (pFile->Read(bytes, sizeof(bytes)) != sizeof(bytes)) {
            m_pFile = nullptr;
            return NSL_RESULT_FAILED;
        }
        header.Load(bytes);
        if (header.m_nReserved != 0 || KSystem::ChunkBytes::Load64(header.m_signature) != g_nSignature) {
            m_pFile = nullptr;
            return NSL_RESULT_FAILED;
        }
        m_header = header;
        // The root body starts where the header ended, so a 1000-byte file with its header at 0
        // gives a root length of 936.
        const uint64_t nStart = pFile->GetLargePosition();
        const uint64_t nLength = pFile->GetLargeLength();
        PushChunk(false, nStart, nullptr, nLength > nStart ? nLength - nStart : 0);
    }
    // Close emptied the stack above, so a null top here means the push failed.
    if (m_pChunk == nullptr) {
        m_pFile = nullptr;
        return NSL_RESULT_FAILED;
    }
    return NSL_RESULT_SUCCESS;
}

NSLResult NMCFile::Close()
{
    NSLResult result = NSL_RESULT_SUCCESS;
    if (m_pFile != nullptr) {
        while (m_pChunk != nullptr) {
            result = Ascend();
            // A failed Ascend leaves its chunk on the stack, so going on would repeat the same
            // failure forever.
            if (result != NSL_RESULT_SUCCESS)
                break;
        }
    }
    FreeChunks();
    // Deleted only after the loop, because Ascend still writes headers through this file in a
    // duplicate.
    if (m_pOwnedFile != nullptr)
        delete m_pOwnedFile;
    m_pOwnedFile = nullptr;
    m_pFile = nullptr;
    return result;
}

uint64_t NMCFile::GetCurrentChunkId() const
{
    if (m_pChunk == nullptr)
        return 0;
    return KSystem::ChunkBytes::Load64(reinterpret_cast<const uint8_t *>(m_pChunk->m_id));
}

int64_t NMCFile::RelativePosition()
{
    // The unsigned difference is read as signed: a file at 90 with a body starting at 100 gives
    // -10. Callers must have checked m_pFile and m_pChunk.
    return static_cast<int64_t>(m_pFile->GetLargePosition() - m_pChunk->m_nBodyStart);
}

NSLFileObject *NMCFile::Duplicate()
{
    if (m_pFile == nullptr || m_pChunk == nullptr)
        return nullptr;
    NMCFile *pCopy = new NMCFile;
    if (pCopy == nullptr)
        return nullptr;
    NSLFileObject *pFile = m_pFile->Duplicate();
    if (pFile == nullptr) {
        delete pCopy;
        return nullptr;
    }
    pFile->SeekLarge(static_cast<int64_t>(m_pFile->GetLargePosition()), FromBegin);
    pCopy->m_pFile = pFile;
    pCopy->m_pOwnedFile = pFile;
    pCopy->m_nOpenFlags = m_nOpenFlags;
    pCopy->m_header = m_header;
    // The stack is copied innermost last, so the records are gathered
    // first and pushed from the root outwards.
    uint32_t nDepth = 0;
    for (const Chunk *pChunk = m_pChunk; pChunk != nullptr; pChunk = pChunk->m_pParent)
        ++nDepth;
    // With three open chunks, level 3 walks two parents up to the root, which is pushed first;
    // level 1 is the current chunk, pushed last.
    for (uint32_t nLevel = nDepth; nLevel > 0; --nLevel) {
        const Chunk *pChunk = m_pChunk;
        for (uint32_t i = 1; i < nLevel; ++i)
            pChunk = pChunk->m_pParent;
        Chunk *pTop = pCopy->m_pChunk;
        pCopy->PushChunk(pChunk->m_bWriting, pChunk->m_nBodyStart, pChunk->m_id, pChunk->m_nLength);
        if (pCopy->m_pChunk == pTop) {
            // No memory for a record: the copy would stand in the wrong
            // chunk, so there is none.
            pCopy->FreeChunks();
            // With no records and no m_pFile, the destructor's Close writes no headers, yet it
            // still deletes pFile through m_pOwnedFile.
            pCopy->m_pFile = nullptr;
            delete pCopy;
            return nullptr;
        }
    }
    return pCopy;
}

uint32_t NMCFile::Read(void *pBuffer, uint32_t nBytes)
{
    if (m_pFile == nullptr || m_pChunk == nullptr || nBytes == 0)
        return 0;
    const int64_t nRemaining = static_cast<int64_t>(m_pChunk->m_nLength) - RelativePosition();
    if (nRemaining <= 0)
        return 0;
    // At position 90 of a 100-byte chunk, a request for 32 bytes is cut to 10, so a read never
    // runs into the next chunk.
    if (static_cast<uint64_t>(nRemaining) < nBytes)
        nBytes = static_cast<uint32_t>(nRemaining);
    return m_pFile->Read(pBuffer, nBytes);
}

uint32_t NMCFile::Write(const void *pBuffer, uint32_t nBytes)
{
    if (m_pFile == nullptr || m_pChunk == nullptr || nBytes == 0)
        return 0;
    // A chunk opened for reading can be overwritten in place but not grown, which keeps the chunk
    // behind it intact.
    if (!m_pChunk->m_bWriting) {
        const int64_t nRemaining = static_cast<int64_t>(m_pChunk->m_nLength) - RelativePosition();
        if (nRemaining <= 0)
            return 0;
        if (static_cast<uint64_t>(nRemaining) < nBytes)
            nBytes = static_cast<uint32_t>(nRemaining);
    }
    return m_pFile->Write(pBuffer, nBytes);
}

uint64_t NMCFile::GetLargeLength()
{
    return m_pChunk != nullptr ? m_pChunk->m_nLength : 0;
}

uint32_t NMCFile::GetLength()
{
    return static_cast<uint32_t>(GetLargeLength());
}

uint64_t NMCFile::GetLargePosition()
{
    if (m_pFile == nullptr || m_pChunk == nullptr)
        return 0;
    return static_cast<uint64_t>(RelativePosition());
}

uint32_t NMCFile::GetPosition()
{
    return static_cast<uint32_t>(GetLargePosition());
}

uint64_t NMCFile::SeekLarge(int64_t nDistance, int32_t nOrigin)
{
    if (m_pFile == nullptr || m_pChunk == nullptr)
        return 0;
    Chunk &chunk = *m_pChunk;
    const int64_t nPosition = RelativePosition();
    // Write does not raise the length, so the extent reached is recorded before moving away;
    // otherwise writing 100 bytes and seeking to 0 would lose them from the length.
    if (chunk.m_bWriting && nPosition > 0 && static_cast<uint64_t>(nPosition) > chunk.m_nLength)
        chunk.m_nLength = static_cast<uint64_t>(nPosition);
    int64_t nTarget;
    switch (nOrigin) {
    case FromBegin:
        nTarget = nDistance;
        break;
    case FromCurrent:
        nTarget = KSystem::ChunkBytes::AddSaturated(nPosition, nDistance);
        break;
    case FromEnd:
        nTarget = KSystem::ChunkBytes::AddSaturated(static_cast<int64_t>(chunk.m_nLength), nDistance);
        break;
    default:
        // An unknown origin moves nothing and returns the current position.
        return static_cast<uint64_t>(nPosition);
    }
    // A chunk is never left backwards through a seek.
    if (nTarget < 0)
        nTarget = 0;
    // For a target of 150 in a 100-byte chunk, writing raises the length to 150 at once, while
    // reading stops at 100.
    if (static_cast<uint64_t>(nTarget) > chunk.m_nLength) {
        if (chunk.m_bWriting)
            chunk.m_nLength = static_cast<uint64_t>(nTarget);
        else
            nTarget = static_cast<int64_t>(chunk.m_nLength);
    }
    const uint64_t nNew =
        m_pFile->SeekLarge(KSystem::ChunkBytes::AddSaturated(static_cast<int64_t>(chunk.m_nBodyStart), nTarget), FromBegin);
    return nNew - chunk.m_nBodyStart;
}

uint32_t NMCFile::Seek(int32_t nDistance, int32_t nOrigin)
{
    return static_cast<uint32_t>(SeekLarge(nDistance, nOrigin));
}

NSLResult NMCFile::SetEndOfFile()
{
    if (m_pFile == nullptr || m_pChunk == nullptr)
        return NSL_RESULT_FAILED;
    // The chunk keeps its length when the file cannot be cut.
    const NSLResult result = m_pFile->SetEndOfFile();
    if (result != NSL_RESULT_SUCCESS)
        return result;
    const int64_t nPosition = RelativePosition();
    // This can shorten the chunk, whereas seeks and Ascend only ever raise its length.
    m_pChunk->m_nLength = nPosition > 0 ? static_cast<uint64_t>(nPosition) : 0;
    return NSL_RESULT_SUCCESS;
}

NSLResult NMCFile::Descend(const char *pszId)
{
    if (m_pFile == nullptr || m_pChunk == nullptr)
        return NSL_RESULT_FAILED;
    uint8_t bytes[CHUNK_HEADER::Size];
    CHUNK_HEADER header;
    if (IsWriting()) {
        if (pszId == nullptr)
            return NSL_RESULT_FAILED;
        CopyId(header.m_id, pszId);
        // A placeholder: Ascend rewrites this header once the final length is known.
        header.m_nLength = 0;
        header.Store(bytes);
        if (Write(bytes, sizeof(bytes)) != sizeof(bytes))
            return NSL_RESULT_FAILED;
        Chunk *pParent = m_pChunk;
        PushChunk(true, m_pFile->GetLargePosition(), header.m_id, 0);
        return m_pChunk != pParent ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
    }
    char id[8];
    if (pszId != nullptr)
        CopyId(id, pszId);
    for (;;) {
        // The search runs forward from the current position, so chunks already passed are not
        // found. Fewer than 16 bytes left in the current chunk ends it with a failure.
        if (Read(bytes, sizeof(bytes)) != sizeof(bytes))
            return NSL_RESULT_FAILED;
        header.Load(bytes);
        const uint64_t nBodyStart = m_pFile->GetLargePosition();
        uint64_t nLength = header.m_nLength;
        if (nLength == kAllOnesLength) {
            const uint64_t nFileLength = m_pFile->GetLargeLength();
            nLength = nFileLength > nBodyStart ? nFileLength - nBodyStart : 0;
        }
        // A body longer than what is left of the current chunk is damage:
        // skipping it would leave the chunk (or, for lengths of 2^63 and
        // more, seek backwards and find the same header again).
        const int64_t nLeft = static_cast<int64_t>(m_pChunk->m_nLength) - RelativePosition();
        if (nLeft < 0 || nLength > static_cast<uint64_t>(nLeft))
            return NSL_RESULT_FAILED;
        if (pszId == nullptr || std::memcmp(header.m_id, id, 8) == 0) {
            Chunk *pParent = m_pChunk;
            PushChunk(false, nBodyStart, header.m_id, nLength);
            return m_pChunk != pParent ? NSL_RESULT_SUCCESS : NSL_RESULT_FAILED;
        }
        // The file stands at the body start and the length was checked against what is left, so
        // this lands on the next header or the chunk's end.
        m_pFile->SeekLarge(static_cast<int64_t>(nLength), FromCurrent);
    }
}

NSLResult NMCFile::Ascend()
{
    if (m_pChunk == nullptr)
        return NSL_RESULT_SUCCESS;
    if (m_pFile == nullptr)
        return NSL_RESULT_FAILED;
    Chunk &chunk = *m_pChunk;
    if (chunk.m_bWriting) {
        const int64_t nPosition = RelativePosition();
        // The length is only raised, so a chunk of 100 written bytes whose position was moved back
        // to 0 still ends at 100.
        if (nPosition > 0 && static_cast<uint64_t>(nPosition) > chunk.m_nLength)
            chunk.m_nLength = static_cast<uint64_t>(nPosition);
        CHUNK_HEADER header;
        std::memcpy(header.m_id, chunk.m_id, 8);
        header.m_nLength = chunk.m_nLength;
        uint8_t bytes[CHUNK_HEADER::Size];
        header.Store(bytes);
        // The header lies just before the body: for a body at 80 it starts at 64. The underlying
        // file is moved directly because this object's SeekLarge cannot go before the body.
        m_pFile->SeekLarge(static_cast<int64_t>(chunk.m_nBodyStart) - CHUNK_HEADER::Size, FromBegin);
        // A header that cannot be completed leaves a damaged container;
        // the chunk stays open and the failure is reported.
        if (m_pFile->Write(bytes, sizeof(bytes)) != sizeof(bytes))
            return NSL_RESULT_FAILED;
    }
    // Worked out before PopChunk deletes the record that chunk refers to. Moving there lets the
    // parent continue after this chunk wherever the caller had left the position.
    const uint64_t nEnd = chunk.m_nBodyStart + chunk.m_nLength;
    m_pFile->SeekLarge(static_cast<int64_t>(nEnd), FromBegin);
    PopChunk();
    // The parent must cover its child: with a parent body at 80 and a child of 50 bytes at 96, the
    // end is 146 and the parent's length becomes at least 66. The first comparison keeps the
    // unsigned difference from wrapping.
    if (m_pChunk != nullptr && m_pChunk->m_bWriting && nEnd > m_pChunk->m_nBodyStart &&
        nEnd - m_pChunk->m_nBodyStart > m_pChunk->m_nLength)
        m_pChunk->m_nLength = nEnd - m_pChunk->m_nBodyStart;
    return NSL_RESULT_SUCCESS;
}
