// The Velnor archiver reader: mutants of archive bytes in a SmartBufferFile
// go through OrvFileArchiver.openArchive; every entry of every directory
// (at most 32 levels down) is opened with descendFile, described with
// getCurrentFileInfo (its Date printed) and read to its end, then opened
// again by path with openFile and asked for with isExisting.  Every run
// ends, frees what it made and raises nothing.
#include "fuzz_harness.h"

#include "common/kovara/ksys_smart_buffer.h"
#include "tests/support/codec/qorda_archive_support.h"
#include "velnor/system/vn_date.h"
#include "velnor/vn_context.h"
#include "velnor/vn_native_object.h"
#include "velnor/vn_virtual_machine.h"

#include <string>
#include <vector>

namespace {

using namespace Velnor;
using CodecTest::ArchiveFile;
using CodecTest::ArchiveTree;

class VelnorArchiverReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "velnor archiver"; }
    uint32_t SeedNumber() const override { return 0x0A7C; }
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // Covers each of the four encodings at the root, then nests d/inner.bin and d/e/deep.txt,
        // so the walk has to go down two levels. The enciphered entries use "pw", the password
        // Walk tries.
        ArchiveTree tree;
        tree.files = {{"raw.bin", QordaArchive::encodingRaw, 300, nullptr},
                      {"packed.txt", QordaArchive::encodingQordaCode, 2000, nullptr},
                      {"secret.bin", QordaArchive::encodingCrypt32, 200, "pw"},
                      {"both.bin", QordaArchive::encodingQordaCrypt32, 500, "pw"}};
        tree.dirs = {{"d",
                      {{"inner.bin", QordaArchive::encodingQordaCode, 400, nullptr}},
                      {{"e", {{"deep.txt", QordaArchive::encodingRaw, 60, nullptr}}, {}}}}};
        seeds.push_back(Fuzz::MakeSeed("tree", CodecTest::BuildArchive(tree)));
        // One raw file and no directories: the least that still meets the check that an intact
        // archive lists something.
        ArchiveTree flat;
        flat.files = {{"only.txt", QordaArchive::encodingRaw, 40, nullptr}};
        seeds.push_back(Fuzz::MakeSeed("flat", CodecTest::BuildArchive(flat)));
    }
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        VNVirtualMachine *pMachine = new VNVirtualMachine();
        pMachine->InitializeBuiltinClasses(VNVirtualMachine::groupSystem | VNVirtualMachine::groupTools);
        VNContext *pContext = new VNContext(pMachine);
        {
            // Walker keeps the context's address, so the block ends it before the context is
            // deleted.
            Walker walker(pContext, check);
            VNNativeObject *pBuffer = new VNNativeObject(nullptr, pMachine->FindClass(L"SmartBufferFile"));
            KSystem::KSmartBuffer *pSmart = new KSystem::KSmartBuffer();
            // The buffer file is not deleted here: the native object takes it over, and pSmart is
            // used below only while pBuffer is held.
            pBuffer->AttachObject(static_cast<KSystem::KFileOpener *>(pSmart));
            if (!input.empty())
                pSmart->Write(input.data(), (uint32_t)input.size());
            // Writing left the position behind the last byte; without the seek the archiver would
            // start reading at the end.
            pSmart->Seek(0, KSystem::KFileInterface::seekBegin);
            VNClass *pClass = pMachine->FindClass(L"OrvFileArchiver");
            // A script object is made by hand: the prototype is cloned, then <init> is called on
            // the clone before any other member.
            VNObject *pArchiver = pClass->GetPrototypeInstance()->CloneDeep(pContext);
            pContext->ReleaseObject(walker.Call(pArchiver, L"<init>", {}));
            const bool bOpened = walker.Truth(pArchiver, L"openArchive", {pBuffer});
            // Only unchanged seeds have to open. A mutant may be refused, and then the walk is
            // skipped but close is still called.
            check.Expect(bOpened || !check.Intact(), "an intact archive did not open");
            if (bOpened) {
                // Walk fills paths completely before Reopen uses them, so opening by path does not
                // disturb the current directory and file the walk depends on.
                std::vector<std::wstring> paths;
                walker.Walk(pArchiver, L"", 0, paths);
                check.Expect(!check.Intact() || paths.size() >= 1, "an intact archive listed nothing");
                for (const std::wstring &strPath : paths)
                    walker.Reopen(pArchiver, strPath);
            }
            pContext->ReleaseObject(walker.Call(pArchiver, L"close", {}));
            // The archiver goes first, then its file: either order must hold.
            pContext->ReleaseObject(pArchiver);
            pContext->ReleaseObject(pBuffer);
        }
        // Teardown runs opposite to creation: the context goes before the machine it was made on,
        // and the classes are cleared before the machine's last reference is released.
        delete pContext;
        pMachine->ClearClasses();
        VNObject::Release(pMachine);
    }

private:
    // Wraps script calls so that each one checks for an exception. Objects returned by Call belong
    // to the caller, who must release them; arguments stay the caller's too.
    class Walker
    {
    public:
        Walker(VNContext *pContext, Fuzz::Check &check) : m_pContext(pContext), m_check(check) {}

        // The member called with the arguments (lent); a raised exception
        // is a failure of the run.
        VNObject *Call(VNObject *pThis, const wchar_t *pwszMember, std::initializer_list<VNObject *> arguments)
        {
            // An initializer_list gives only const elements, while the call takes a writable
            // array, hence the copy.
            std::vector<VNObject *> values(arguments);
            // The class comes from the object behind the reference, but the call itself still gets
            // pThis as it was passed.
            VNObject *pTarget = pThis != nullptr ? pThis->Dereference() : nullptr;
            VNObject *pResult = m_pContext->CallMethodByName(pThis, pTarget != nullptr ? pTarget->GetClass() : nullptr,
                                                             pwszMember, values.data(), (uint32_t)values.size(), 0);
            // The exception is cleared once it is recorded; left pending, it would be reported
            // again for the next member called.
            if (m_pContext->HasException()) {
                std::string strDetail = "a member raised: ";
                for (const wchar_t *p = pwszMember; *p != 0; p++)
                    strDetail += (char)*p;
                m_check.Fail(Fuzz::kindResult, strDetail);
                m_pContext->ClearException();
            }
            return pResult;
        }
        bool Truth(VNObject *pThis, const wchar_t *pwszMember, std::initializer_list<VNObject *> arguments)
        {
            VNObject *pResult = Call(pThis, pwszMember, arguments);
            // A null result counts as false, and the value is taken before the result is released.
            const bool b = pResult != nullptr && pResult->AsBoolean();
            m_pContext->ReleaseObject(pResult);
            return b;
        }
        bool TruthWithText(VNObject *pThis, const wchar_t *pwszMember, const std::wstring &strText,
                           VNObject *pSecond = nullptr)
        {
            VNObject *pText = m_pContext->NewString(strText.c_str());
            // Without a second object the member is called with one argument, not with a null
            // second one; this selects between the two forms of descendFile.
            const bool b =
                pSecond != nullptr ? Truth(pThis, pwszMember, {pText, pSecond}) : Truth(pThis, pwszMember, {pText});
            m_pContext->ReleaseObject(pText);
            return b;
        }
        // The names the listing member gives for the path.
        std::vector<std::wstring> List(VNObject *pArchiver, const wchar_t *pwszMember, const std::wstring &strPath)
        {
            std::vector<std::wstring> names;
            VNObject *pText = m_pContext->NewString(strPath.c_str());
            VNObject *pArray = Call(pArchiver, pwszMember, {pText});
            m_pContext->ReleaseObject(pText);
            // A call that gave no array leaves the list empty, so callers simply have nothing to
            // loop over.
            for (uint32_t i = 0; pArray != nullptr && i < pArray->GetElementCount(); i++) {
                KSystem::KString strName;
                pArray->GetStringElement(strName, m_pContext, i, L"");
                const wchar_t *pwszName = strName.GetTerminatedText();
                names.push_back(pwszName != nullptr ? pwszName : L"");
            }
            m_pContext->ReleaseObject(pArray);
            return names;
        }
        // Reads through the member "read" (byte[]) until it gives nothing;
        // the calls are bounded, each one reading up to 4 KiB.
        void ReadToEnd(VNObject *pThis)
        {
            VNObject *pBlock = m_pContext->NewArray(4096, m_pContext->FindClass(L"byte"));
            // At most 4096 reads of 4096 bytes, 16 MiB in all, so an entry with a mutated, huge
            // length still ends.
            for (int i = 0; i < 4096; i++) {
                VNObject *pCount = Call(pThis, L"read", {pBlock});
                int64_t n = 0;
                // A missing result, one that is not an integer, zero and a negative count all end
                // the loop.
                const bool bMore = pCount != nullptr && pCount->AsInteger(n) && n > 0;
                m_pContext->ReleaseObject(pCount);
                if (!bMore)
                    break;
            }
            m_pContext->ReleaseObject(pBlock);
        }
        // The archiver keeps a current place: descendFile and descendDirectory take bare names
        // relative to it, while the listings take the full path. Each successful descend must
        // therefore be paired with its ascend, or later names would be looked up in the wrong
        // directory.
        void Walk(VNObject *pArchiver, const std::wstring &strPath, int nDepth, std::vector<std::wstring> &paths)
        {
            // The root adds no slash: "" stays "", while "d" becomes "d/", so its child "e" gets
            // the path "d/e".
            const std::wstring strPrefix = strPath.empty() ? strPath : strPath + L"/";
            VNObject *pPassword = m_pContext->NewString(L"pw");
            for (const std::wstring &strName : List(pArchiver, L"listFiles", strPath)) {
                // Noted before the entry is opened, so entries that refuse both attempts below are
                // still tried again by Reopen.
                paths.push_back(strPrefix + strName);
                // Tried plain first, then with the password. If both fail no file was entered, so
                // continue rightly skips ascendFile.
                if (!TruthWithText(pArchiver, L"descendFile", strName) &&
                    !TruthWithText(pArchiver, L"descendFile", strName, pPassword))
                    continue;
                VNObject *pInfo = Call(pArchiver, L"getCurrentFileInfo", {});
                VNObject *pRecord = pInfo != nullptr ? pInfo->Dereference() : nullptr;
                // The member is a reference of its own and is released apart from the record it
                // came from.
                VNObject *pTime = pRecord != nullptr ? pRecord->GetMember(m_pContext, L"dtFileTime") : nullptr;
                m_check.Expect(VNDate::FromValue(pTime) != nullptr, "an entry's record holds no Date");
                KSystem::KString strTime;
                // The text is not used; printing a date made from mutated bytes is itself the
                // test.
                if (pTime != nullptr && pTime->Dereference() != nullptr)
                    pTime->Dereference()->ToString(strTime);
                m_pContext->ReleaseObject(pTime);
                m_pContext->ReleaseObject(pInfo);
                ReadToEnd(pArchiver);
                Truth(pArchiver, L"ascendFile", {});
            }
            m_pContext->ReleaseObject(pPassword);
            // The root is depth 0, so files at depth 32 are still read but directories below are
            // not entered. This bounds the recursion when a mutant's directory leads back to
            // itself.
            if (nDepth >= 32)
                return;
            for (const std::wstring &strName : List(pArchiver, L"listDirectories", strPath)) {
                if (!TruthWithText(pArchiver, L"descendDirectory", strName))
                    continue;
                Walk(pArchiver, strPrefix + strName, nDepth + 1, paths);
                Truth(pArchiver, L"ascendDirectory", {});
            }
        }
        // Opens by full path without a password, so no result is acceptable here; only existence
        // is checked, and only for intact input.
        void Reopen(VNObject *pArchiver, const std::wstring &strPath)
        {
            VNObject *pText = m_pContext->NewString(strPath.c_str());
            VNObject *pFile = Call(pArchiver, L"openFile", {pText});
            if (pFile != nullptr)
                ReadToEnd(pFile);
            m_pContext->ReleaseObject(pFile);
            m_check.Expect(Truth(pArchiver, L"isExisting", {pText}) || !m_check.Intact(),
                           "a listed entry of an intact archive does not exist");
            m_pContext->ReleaseObject(pText);
        }

    private:
        VNContext *m_pContext;
        Fuzz::Check &m_check;
    };
};

Fuzz::Registration<VelnorArchiverReader> s_velnorArchiver;

} // namespace
