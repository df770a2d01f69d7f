// The read and write natives that every stream class of the library binds
// its members to (InputStream, OutputStream, RandomAccessFile and the classes
// derived from them), with their checks of this, and the static accessors
// that give the file interface a script value holds.
//
// Byte formats: integers little-endian, reals IEEE single or double
// precision little-endian, texts as a 32-bit byte count followed by UTF-8
// encoded one UTF-16 unit at a time (a surrogate pair as two three-byte
// sequences; real four-byte sequences read back as the pair).
//
// The input natives read through a file interface's input face or a plain
// input stream; the output natives through its output face or a plain output
// stream; skip, mark, reset and markSupported need a file interface, readLine
// and flush a buffered file.
#pragma once

#include "common/kovara/ksys_buffered_file.h"
#include "common/kovara/ksys_reference.h"
#include "velnor/vn_class.h"

namespace KSystem {
class KSmartObject;
} // namespace KSystem

namespace Velnor {

class VNNativeObject;

// A buffered file over another object's file that keeps a counted hold on
// the smart holder owning that file, so the file lives until the last of its
// holders lets go (the object that opened it and every stream made on it).
class NSL_EXPORT VNHeldBufferedFile : public KSystem::KBufferedFile
{
    NSL_DECLARE_RUNTIME_CLASS(VNHeldBufferedFile)

public:
    // The file is not owned; the holder (null allowed) gets a reference.
    VNHeldBufferedFile(KSystem::KFileInterface *pFile, KSystem::KObject *pHolder);
    // Flushes and lets the file go before the hold is released.
    virtual ~VNHeldBufferedFile();

private:
    KSystem::KSyncReference m_refHolder;
};

class NSL_EXPORT VNStreamNatives
{
public:
    // The file interface held by the value (dereferenced, through its
    // native object and smart holder), or null without raising.
    static KSystem::KFileInterface *GetFileInterface(VNObject *pValue);
    // Opens for reading (flags 0x12) or writing (emptying, or appending),
    // routed through the environment as the stream constructors do; null
    // when nothing opens.
    static KSystem::KFileInterface *OpenForReading(const wchar_t *pwszPath);
    static KSystem::KFileInterface *OpenForWriting(const wchar_t *pwszPath, bool bAppend);
    // Raises FileNotFoundException "<path> ファイルを開けませんでした".
    static void RaiseNotOpened(VNContext *pContext, const wchar_t *pwszPath);
    // Attaches the opened file to the native object behind an owning
    // buffered file in UTF-8, as the stream constructors do; raises as
    // RaiseNotOpened when the file is null.
    static void AttachOpened(VNContext *pContext, VNNativeObject *pNative, KSystem::KFileInterface *pFile,
                             const wchar_t *pwszPath);
    // A byte read past a line end on a file that cannot step back: kept by
    // the object for the next read of any member, which takes it first.
    static void KeepUnread(VNContext *pContext, VNObject *pThis, uint8_t byteValue);
    static bool TakeUnread(VNObject *pThis, uint8_t *pByte);
    // Reads until the count is reached or a read gives nothing, the kept
    // byte first; the bytes read.
    static uint32_t ReadFrom(VNObject *pThis, KSystem::KInputStream *pStream, void *pBuffer, uint32_t nBytes);
    // Lets the native object this is go of its file; false (nothing raised)
    // when this is no native object.
    static bool CloseThis(VNObject *pThis);

    // The input natives.
    static VNObject *ReadMemory(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadByteValue(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadArray(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *Skip(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *Available(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *Mark(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *Reset(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *MarkSupported(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadBoolean(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadByte(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadChar(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadShort(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadInt(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadLong(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadUnsignedByte(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadUnsignedShort(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadFloat(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadDouble(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadLine(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *ReadUTF(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);

    // The output natives.
    static VNObject *WriteMemory(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteByteValue(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteArray(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *Flush(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteBoolean(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteByte(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteShort(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteChar(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteInt(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteLong(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteFloat(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteDouble(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteChars(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *WriteUTF(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);
    static VNObject *Printf(VNContext *, uint32_t, VNObject *, VNObject **, uint32_t);

    // The byte readers and writers shared by the read and write members of
    // every stream class, in declaration order (the five read forms, the
    // fixed-width readers and readUTF; the five write forms, the
    // fixed-width writers, writeChars and writeUTF).
    static const VNNativeMethodEntry s_aReaders[];
    static const VNNativeMethodEntry s_aWriters[];

    // The largest byte count readUTF accepts.
    enum : uint32_t
    {
        maxTextBytes = 0x40000000u,
        textBlockBytes = 0x10000u,
    };
};

} // namespace Velnor
