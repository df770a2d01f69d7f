// The reader of the native-call library's wrapper objects as a whole-VM
// state carries them (the vm_state reader's form): a file object, a
// memory-reference file, a signal event, a semaphore, a mutex, a volatile
// object, module objects (one loaded by path, reloaded under its saved
// number, one empty), images in each recorded state (nothing, a reference,
// a load, a creation), a paint context, a material, render contexts (a
// standard and a hybrid one, one holding an image as environment map), a
// vertex buffer with a mesh, fonts (one styled), a joystick, a vibrator, a
// window menu and a progress dialog (the last three save nothing), and child VMs (one opened from an environment
// document whose main has finished, its own VM state nested, one never
// opened) and the sound objects (a sound player and a media player with
// listeners, a recorder, an audio player, an audio decoder), restored from mutated bodies, saved again (that save must
// restore too) and used through their natives; and the window object's
// saved form on its own (see its reader).
#include "fuzz_harness.h"

#include "support/guard_page_allocator.h"
#include "support/module_file_writer.h"
#include "support/vm_state_fixture.h"

#include "base/nsl_win32.h"
#include "common/kovaragl/kgl_image_codec_manager.h"
#include "common/qvxxs/natives/nxs_file_natives.h"
#include "common/qvxxs/natives/nxs_image_buffer_natives.h"
#include "common/qvxxs/natives/nxs_image_object.h"
#include "common/qvxxs/natives/nxs_material_object.h"
#include "common/qvxxs/natives/nxs_module_object.h"
#include "common/qvxxs/natives/nxs_native_frame.h"
#include "common/qvxxs/natives/nxs_paint_context_object.h"
#include "common/qvxxs/natives/nxs_render_context_object.h"
#include "common/qvxxs/natives/nxs_vertex_buffer_object.h"
#include "common/qvxxs/natives/nxs_volatile_object.h"
#include "common/qvxxs/nxs_module_maker.h"
#include "common/qvxxs/nxs_processor.h"
#include "common/qvxxs/nxs_thread_object.h"
#include "win32/kovara/ksys_thread.h"
#include "win32/qvxxs/natives/nxs_audio_objects.h"
#include "win32/qvxxs/natives/nxs_device_objects.h"
#include "win32/qvxxs/natives/nxs_kovara2_vm_object.h"
#include "win32/qvxxs/natives/nxs_progressive_dialog_object.h"
#include "win32/qvxxs/natives/nxs_synchronism_natives.h"
#include "win32/qvxxs/natives/nxs_window_menu_object.h"
#include "win32/qvxxs/natives/nxs_window_object.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

using NXSKovara2::Address;
using NXSKovara2::Object;
using NXSKovara2::StandardVM;
using qvxxs_test::GuardPageAllocator;

// Unhandled exceptions of VM code a restored interface may run are taken
// quietly: no box stops the run.
class QuietHandler : public NXSKovara2::ExceptionHandler
{
public:
    bool OnUnhandledException(StandardVM *, NXSKovara2Processor::Context *, const wchar_t *) override { return true; }
};

// An image whose recorded load the seed sets without a decoder: a restore
// tries the path again and keeps the state whatever the file holds.
class LoadedImageSeed : public NXSKovara2::NXSImageObject
{
public:
    // Sets the fields a load would leave, without opening the file, so the seed records the path
    // and the flags even where no decoder reads the picture.
    void RecordLoad(const wchar_t *pwszPath, uint32_t nFlags)
    {
        m_nState = stateLoaded;
        m_strPath.SetString(pwszPath, -1);
        m_strMIMEType.SetString(L"image/png", -1);
        m_nLoadFlags = 0;
        m_nBufferFlags = nFlags;
    }
};

// Describes 32-bit ARGB pixels in lines without padding: a width of 12 gives a line of 48 bytes.
KovaraGL::KGLImageInfo SeedInfo(int32_t nWidth, int32_t nHeight)
{
    KovaraGL::KGLImageInfo info;
    info.format = KovaraGL::formatARGB;
    info.depth = 32;
    info.width = nWidth;
    info.height = nHeight;
    info.pitchPixel = 4;
    info.pitchLine = nWidth * 4;
    return info;
}

class NativeObjectStatesReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "native_object_states"; }
    uint32_t SeedNumber() const override { return 0x4E4F; }
    uint32_t ShortCount() const override { return 300; }
    // A restored image may hold the engine's largest pixel block.
    size_t AllocationCap() const override { return size_t(KovaraGL::kglMaxImageBytes) + (64u << 20); }
    // Fills one VM with an object of each kind and saves its whole state as a single seed. The
    // objects are handed to the VM by AddObject and nothing here deletes them. Some refer to
    // objects or memory made earlier, so the order of creation matters.
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        // The file, the module and the child VM below open these files at once, so they have to be
        // on disk first. SetUp writes them too, with the same contents.
        WriteFixtureFiles();
        qvxxs_test::NoEnvironment none;
        StandardVM vm;
        vm.SetExceptionHandler(&m_handler);
        NXSKovara2::ThreadObject *pMain = vm.GetMainThread();
        // The object makers and the mutex take a context, so one is set up by hand as if the main
        // thread were running in this VM.
        NXSKovara2Processor::Context context;
        context.m_pVM = &vm;
        context.m_pOwner = pMain;
        context.m_nRunState = NXSKovara2Processor::runRunning;
        // One block of VM memory serves the memory-reference file, the volatile object and the two
        // listeners, so a restore has to bring several objects back to the same address.
        const Address block = vm.AllocateMemory(64, 0);

        NXSKovara2::FileObject *pFile = new NXSKovara2::FileObject;
        pFile->OpenByPath(&vm, FilePath().c_str(), KSystem::KFileOpener::openRead);
        vm.AddObject(pFile, 0);
        NXSKovara2::MemoryReferenceFileObject *pReference = new NXSKovara2::MemoryReferenceFileObject(&vm);
        // The file covers the first 32 of the block's 64 bytes.
        pReference->GetTrap()->AttachRange(block, 32);
        vm.AddObject(pReference, 0);
        vm.AddObject(new NXSKovara2::SignalEventObject(true), 0);
        vm.AddObject(new NXSKovara2::SemaphoreObject(2, 5), 0);
        NXSKovara2::MutexObject *pMutex = new NXSKovara2::MutexObject;
        // Two waits by the same context, with a time-out of 0, put a mutex that is held into the
        // seed rather than a free one.
        pMutex->Wait(&context, 0);
        pMutex->Wait(&context, 0);
        vm.AddObject(pMutex, 0);
        NXSKovara2::NXSVolatileObject *pVolatile = new NXSKovara2::NXSVolatileObject;
        pVolatile->AttachVolatileInterface(block);
        vm.AddObject(pVolatile, 0);
        NXSKovara2::ModuleObject *pModule = new NXSKovara2::ModuleObject;
        pModule->LoadModuleFile(&vm, ModulePath().c_str(), -1);
        vm.AddObject(pModule, 0);
        vm.AddObject(new NXSKovara2::ModuleObject, 0);

        vm.AddObject(new NXSKovara2::NXSImageObject, 0);
        NXSKovara2::NXSImageObject *pCreated = new NXSKovara2::NXSImageObject;
        const KovaraGL::KGLImageInfo info = SeedInfo(12, 8);
        pCreated->CreateRecordedBuffer(&info, 0, 2, 400);
        // A frame other than 0 is selected, so the saved selection differs from that of an image
        // whose first frame is shown.
        pCreated->SelectFrame(1, 0);
        vm.AddObject(pCreated, 0);
        // Lies inside the 12 x 8 image, so the reference covers a part of the picture and not the
        // whole.
        const KovaraGL::KGLImageRect rect(2, 1, 6, 5);
        // NewReference hands back the image interface, so the pointer is brought to the Object
        // that the VM keeps by a cast through the runtime class. If no reference is made, the seed
        // goes without one.
        if (KovaraGL::KGLImageObject *pImageReference = pCreated->NewReference(&rect, 0, -1))
            vm.AddObject(static_cast<Object *>(pImageReference->DynamicCast(&Object::m_RuntimeClass)), 0);
        LoadedImageSeed *pLoaded = new LoadedImageSeed;
        pLoaded->RecordLoad(ImagePath().c_str(), KovaraGL::bufferForTexture);
        vm.AddObject(pLoaded, 0);
        vm.AddObject(nxs_new_object_KovaraGL_PaintContext(&context, 0), 0);
        NXSKovara2::MaterialObject *pMaterial = new NXSKovara2::MaterialObject;
        // The material and the render context below both hold pCreated, which is already in the
        // VM, so restoring them must find an image shared with other objects.
        pMaterial->SetListenedTexture(false, pCreated, 0, 1, 1.0f, 0.0f);
        vm.AddObject(pMaterial, 0);
        NXSKovara2::RenderContextObject *pRender =
            static_cast<NXSKovara2::RenderContextObject *>(nxs_new_object_KovaraGL_RenderContext(&context, 0));
        pRender->StoreEnvironmentImage(pCreated, 0);
        vm.AddObject(pRender, 0);
        vm.AddObject(nxs_new_object_KovaraGL_HybridRenderContext(&context, 0), 0);
        NXSKovara2::VertexBufferObject *pVertices = new NXSKovara2::VertexBufferObject;
        // Three vertices make a strip of one triangle, the count passed to AddTriangleStrip.
        const K3DFloatVector4 strip[3] = {{0, 0, 1, 1}, {1, 0, 1, 1}, {0, 1, 1, 1}};
        pVertices->AddTriangleStrip(nullptr, 0, 1, strip, nullptr, nullptr, nullptr);
        vm.AddObject(pVertices, 0);
        NXSKovara2::Kovara2VMObject *pChild = new NXSKovara2::Kovara2VMObject;
        pChild->SetExceptionHandler(&m_handler);
        // The wait of up to 20 seconds lets the child's main finish before the state is saved; a
        // child still running could leave a different state in the seed from one run to the next.
        // If the open fails, the child is added unopened.
        if (pChild->OpenVM(ChildDocumentPath().c_str(), L"", NXSKovara2::Kovara2VMObject::kindDocument) == 0)
            pChild->WaitExitCode(nullptr, 20000);
        vm.AddObject(pChild, 0);
        vm.AddObject(new NXSKovara2::Kovara2VMObject, 0);
        NXSKovara2::SoundPlayerObject *pSound =
            static_cast<NXSKovara2::SoundPlayerObject *>(nxs_new_object_KovaraGL_SoundPlayer(&context, 0));
        // The listener is an address in plain VM memory, not an object with code behind it: the
        // seed only needs the address to be recorded.
        pSound->SetVMListener(block);
        vm.AddObject(pSound, 0);
        vm.AddObject(nxs_new_object_KovaraGL_SoundRecorder(&context, 0), 0);
        vm.AddObject(nxs_new_object_KovaraGL_AudioPlayer(&context, 0), 0);
        NXSKovara2::MediaPlayerObject *pMovie =
            static_cast<NXSKovara2::MediaPlayerObject *>(nxs_new_object_KovaraGL_MediaPlayer(&context, 0));
        pMovie->SetNotificationListener(block);
        vm.AddObject(pMovie, 0);
        vm.AddObject(nxs_new_object_KovaraGL_AudioDecoder(&context, 0), 0);
        vm.AddObject(new NXSKovara2::FontObject, 0);
        NXSKovara2::FontObject *pFont = new NXSKovara2::FontObject;
        const KovaraGL::KGLFontStyle style = {KovaraGL::KGLFontStyle::styleBold, 16, L"Default"};
        pFont->CreateFont(style);
        vm.AddObject(pFont, 0);
        NXSKovara2::JoyStickObject *pJoyStick = new NXSKovara2::JoyStickObject;
        pJoyStick->BeginCapture(nullptr, 0x3);
        vm.AddObject(pJoyStick, 0);
        vm.AddObject(new NXSKovara2::VibratorObject, 0);
        vm.AddObject(new NXSKovara2::WindowMenuObject, 0);
        vm.AddObject(new NXSKovara2::ProgressiveDialogObject, 0);
        // Saved only after every object is in place. Read depends on this form: the unchanged seed
        // must restore and then save to the same bytes.
        seeds.push_back(Fuzz::MakeSeed("wrappers", qvxxs_test::SaveVMState(vm)));
        for (Fuzz::Seed &seed : seeds)
            seed.boundaries.push_back(4);
    }
    // The order matters. The processor and the decoders come first, the files must exist before
    // the seed's objects open them, and the pool threads are started before the guard allocator is
    // installed. The seed then runs through Read once, ahead of the harness's own inputs.
    void SetUp() override
    {
        NXSKovara2Processor::Initialize();
        KovaraGL::KGLImageDecoderManager::Initialize();
        WriteFixtureFiles();
        WarmStockThreads();
        GuardPageAllocator::Install(static_cast<uint32_t>(AllocationCap()));
        std::vector<Fuzz::Seed> seeds;
        MakeSeeds(seeds);
        // The result of this first run is dropped. It is there so that what the engine sets up on
        // first use exists before the block counts of later inputs are taken.
        Fuzz::Check check;
        Read(seeds[0].bytes, check);
    }
    // Removes what WriteFixtureFiles wrote. The calls ignore failure, so a file that was not made
    // does no harm here.
    void TearDown() override
    {
        GuardPageAllocator::Uninstall();
        DeleteFileW(FilePath().c_str());
        DeleteFileW(ModulePath().c_str());
        DeleteFileW(ImagePath().c_str());
        DeleteFileW(ChildModulePath().c_str());
        DeleteFileW(ChildDocumentPath().c_str());
        // The save folder named in the child's document. RemoveDirectoryW takes away an empty
        // folder only, so one that holds files would stay.
        RemoveDirectoryW((FilePath() + L".save").c_str());
    }

    // Restores the input into a new VM, saves it, restores that save into a second VM and then
    // uses the first one's objects. A mutated input may be refused with 1; a seed must restore and
    // save back byte for byte.
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        qvxxs_test::NoEnvironment none;
        // The base for the leak check at the end. Both VMs live in the block below, so they are
        // gone with their buffers when the counts are compared.
        const uint32_t nLive = GuardPageAllocator::LiveBlocks();
        GuardPageAllocator::ResetRefused();
        {
            StandardVM vm;
            vm.SetExceptionHandler(&m_handler);
            const int nResult = qvxxs_test::RestoreVMState(vm, input);
            check.Expect(nResult == 0 || nResult == 1, "result other than 0 and 1");
            if (nResult != 0)
                check.Expect(!check.Intact(), "seed refused");
            else {
                const qvxxs_test::Bytes again = qvxxs_test::SaveVMState(vm);
                check.Expect(!check.Intact() || again == input, "seed saved back differently");
                // An empty result means that the state could not be saved, and then there is
                // nothing to restore. An unchanged seed does not get by this way, since the
                // comparison above has already failed it.
                if (!again.empty()) {
                    StandardVM second;
                    second.SetExceptionHandler(&m_handler);
                    check.Expect(qvxxs_test::RestoreVMState(second, again) == 0, "a restored state saved unreadably");
                }
                // Comes after the save and the comparison because it changes and releases the
                // restored objects; used earlier, a seed would not save back to its own bytes.
                Exercise(vm, check);
            }
        }
        if (GuardPageAllocator::RefusedRequests() != 0)
            check.Fail(Fuzz::kindReserve, "a VM buffer above the cap was asked for");
        if (GuardPageAllocator::LiveBlocks() != nLive)
            check.Fail(Fuzz::kindLeak, "VM buffers left after the VM was destroyed");
    }

private:
    // Built once and kept for the life of the process, so the path recorded in the seed still
    // names the file when Read restores it. The process number keeps two runs at the same time
    // from writing to each other's files.
    static const std::wstring &FilePath()
    {
        static const std::wstring s_path = [] {
            wchar_t temp[MAX_PATH] = {};
            ::GetTempPathW(MAX_PATH, temp);
            return std::wstring(temp) + L"native_object_states_" + std::to_wstring(GetCurrentProcessId()) + L".bin";
        }();
        return s_path;
    }

    static const std::wstring &ModulePath()
    {
        static const std::wstring s_path = FilePath() + L".k2";
        return s_path;
    }

    static const std::wstring &ImagePath()
    {
        static const std::wstring s_path = [] {
            wchar_t temp[MAX_PATH] = {};
            ::GetTempPathW(MAX_PATH, temp);
            return std::wstring(temp) + L"native_object_states_" + std::to_wstring(GetCurrentProcessId()) + L".bmp";
        }();
        return s_path;
    }

    // A module of one function returning 7, the module's main when asked.
    static qvxxs_test::Bytes AnswerModule(const wchar_t *pwszName, bool bMain)
    {
        NXSKovara2::ExecutableModuleMaker maker;
        maker.InitializeHeader();
        maker.BeginFunction(pwszName);
        maker.EmitMoveImmediate(NXSKovara2Processor::registerAcc, 7);
        maker.EmitReturn();
        maker.EndFunction();
        // The entry is the code offset at which the function starts, found by its name once its
        // code is complete. Without bMain the header keeps the entry that InitializeHeader left,
        // as for the module that is only loaded and searched.
        if (bMain)
            maker.GetHeader().nMainEntry = static_cast<int32_t>(maker.GetFunctions().Find(pwszName)->nStart);
        maker.Finish();
        return qvxxs_test::ModuleFileBytes(maker);
    }

    // The files the seed's objects open again: the file object's file, the
    // module object's module, the child VM's module and document.  Written
    // before the seeds are made, so that the seed holds them opened.
    static void WriteFixtureFiles()
    {
        // The file the seed's file object reopens.
        const std::string text = "native object states";
        WriteHostFile(FilePath(), qvxxs_test::Bytes(text.begin(), text.end()));
        // The module the seed's module object reloads, and the child VM's
        // (whose main returns 7) with its environment document beside it.
        WriteHostFile(ModulePath(), AnswerModule(L"answer", false));
        WriteHostFile(ChildModulePath(), AnswerModule(L"main", true));
        // The document names the module without its folder, behind $(CURRENT), and gives a save
        // folder whose path is that of the file object with .save added; TearDown removes the
        // folder under the same name.
        const std::wstring document = L"<dorvane src=\"$(CURRENT)" + ChildModuleName() + L"\"><save_dir path=\"" +
                                      FilePath() + L".save\"/></dorvane>";
        WriteHostFile(ChildDocumentPath(), qvxxs_test::Bytes(document.begin(), document.end()));
        // The picture the seed's loaded image reloads: a 4 x 2 bitmap of 24
        // bits per pixel, rows of 12 bytes bottom up.
        qvxxs_test::Bytes bitmap(54 + 24, 0);
        bitmap[0] = 'B';
        bitmap[1] = 'M';
        // Pairs of offset and value in the bitmap's headers: the file size 78, the pixels' offset
        // 54, the information header's size 40, width 4, height 2 and 24 bytes of pixels. A row of
        // 4 pixels takes 12 bytes, already a multiple of 4, so it needs no padding.
        const uint32_t words[][2] = {{2, 54 + 24}, {10, 54}, {14, 40}, {18, 4}, {22, 2}, {34, 24}};
        for (const auto &word : words)
            memcpy(bitmap.data() + word[0], &word[1], 4);
        // The number of planes, which the format fixes at 1, and below it the 24 bits per pixel.
        // Both are 16-bit fields whose upper byte is already 0.
        bitmap[26] = 1;
        bitmap[28] = 24;
        // The values run from 0 to 230, so none wraps in a byte and all 24 differ.
        for (int i = 0; i < 24; ++i)
            bitmap[54 + i] = static_cast<uint8_t>(i * 10);
        WriteHostFile(ImagePath(), bitmap);
    }

    // A restored child runs main on a stock thread: the pool gets threads
    // enough before any input, so that one still on its way back to the
    // idle list is never replaced by a new one counted against the input.
    static void WarmStockThreads()
    {
        enum
        {
            Threads = 4
        };
        // Holds every job until all have been started. A job that ended at once could give its
        // thread back to the pool for the next one, and fewer than four threads would be made.
        struct Gate
        {
            // The event is made with manual reset, so a single SetEvent lets all the waiting jobs
            // go. The gate lives on this function's stack and the jobs use it through a pointer.
            HANDLE hGo;
            std::atomic<int> nDone;
        } gate{CreateEventW(nullptr, TRUE, FALSE, nullptr), {0}};
        auto job = [](void *pGate) {
            Gate *p = static_cast<Gate *>(pGate);
            // The limit of 10 seconds lets the thread go on even if the event is not set.
            WaitForSingleObject(p->hGo, 10000);
            ++p->nDone;
        };
        int nStarted = 0;
        // Only jobs that really started are counted, so the wait below does not look for one that
        // could not begin.
        for (int i = 0; i < Threads; ++i)
            if (KSystem::KThread::BeginStockThread(job, &gate) != nullptr)
                ++nStarted;
        SetEvent(gate.hGo);
        // Waits until each started job has counted itself, since the jobs still use the gate and
        // its event until then. The number of rounds is bounded, so the set-up cannot hang here.
        for (int i = 0; i < 10000 && gate.nDone < nStarted; ++i)
            ::Sleep(1);
        // Back on the idle list a moment after their jobs.
        ::Sleep(20);
        CloseHandle(gate.hGo);
    }

    // The child's files beside the others, in the temporary folder.
    static std::wstring ChildModuleName()
    {
        return L"native_object_states_" + std::to_wstring(GetCurrentProcessId()) + L"_child.k2";
    }
    static std::wstring ChildModulePath()
    {
        const std::wstring &file = FilePath();
        // Keeps the folder with its final backslash. If the path had none, npos + 1 would wrap to
        // 0 and only the file name would remain.
        return file.substr(0, file.find_last_of(L'\\') + 1) + ChildModuleName();
    }
    static std::wstring ChildDocumentPath() { return ChildModulePath() + L".xml"; }

    // Replaces a file that already exists. A failure is not reported: the file is then missing or
    // incomplete, and the objects that open it meet it in that state.
    static void WriteHostFile(const std::wstring &path, const qvxxs_test::Bytes &bytes)
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD nWritten = 0;
            WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &nWritten, nullptr);
            CloseHandle(h);
        }
    }

    // Calls a native directly, with its arguments in 64-bit slots as VM code would pass them.
    // Unused arguments are 0. The checks count a null return as success. A native that reads more
    // than three slots has to go through CallSlots.
    static const wchar_t *Call(NXSKovara2Processor::NativeFunction pfn, NXSKovara2Processor::Context &context,
                               uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0)
    {
        uint64_t slots[3] = {a0, a1, a2};
        return pfn(&context, slots);
    }

    // The block has eight slots and the list is copied without a bound, so a call may pass eight
    // values at most; the longest lists here have exactly eight. Slots not given are 0.
    static const wchar_t *CallSlots(NXSKovara2Processor::NativeFunction pfn, NXSKovara2Processor::Context &context,
                                    std::initializer_list<uint64_t> slots)
    {
        uint64_t block[8] = {};
        size_t i = 0;
        for (uint64_t nSlot : slots)
            block[i++] = nSlot;
        return pfn(&context, block);
    }

    // What the last native answered. The next call may overwrite the register, so it has to be
    // read directly after the call it belongs to.
    static uint64_t Result(NXSKovara2Processor::Context &context)
    {
        return context.m_registers[NXSKovara2Processor::registerAcc];
    }

    // A restored image through its natives: its information, a lock whose
    // pixels are filled through a descriptor over them, frames, references.
    static void ExerciseImage(StandardVM &vm, NXSKovara2Processor::Context &context, uint64_t nThis, uint64_t nBuffer,
                              Fuzz::Check &check)
    {
        // Only the returned text is checked: whatever the mutated state held, an object of the
        // image class must be accepted as an image.
        check.Expect(Call(&nxs_nakedcall_KovaraGL_Image_GetFrameCount, context, nThis) == nullptr,
                     "an image object is no image");
        Call(&nxs_nakedcall_KovaraGL_Image_GetImageInfo, context, nThis, nBuffer);
        Call(&nxs_nakedcall_KovaraGL_Image_GetSelectedFrame, context, nThis, 0);
        Call(&nxs_nakedcall_KovaraGL_Image_GetTotalTime, context, nThis);
        CallSlots(&nxs_nakedcall_KovaraGL_Image_LockBuffer, context, {nThis, nBuffer, 3, 0});
        const uint64_t nPixels = Result(context);
        // A lock that gave no pixels leaves out both the fill and the unlock, so only a lock that
        // succeeded is undone.
        if (nPixels != 0) {
            // The information the lock wrote, as a descriptor over the pixels.
            uint8_t *pDescriptor = static_cast<uint8_t *>(NXSKovara2::TranslateArgument(
                &context, Address{static_cast<uint32_t>(nBuffer), static_cast<uint32_t>(nBuffer >> 32)}, 56));
            if (pDescriptor != nullptr) {
                // Turns the image information into a descriptor of the locked pixels: bytes 40 to
                // 47 are cleared and bytes 48 to 55 take the address the lock returned. The fill
                // value goes behind it, at 56 to 59, so the buffer has to hold at least 60 bytes;
                // Exercise gives 128.
                memset(pDescriptor + 40, 0, 8);
                memcpy(pDescriptor + 48, &nPixels, 8);
                const uint32_t value = 0x80402010u;
                memcpy(pDescriptor + 56, &value, 4);
                // Adding 56 to the word moves its offset half only, so the second argument
                // addresses the fill value in the same block.
                Call(&nxs_nakedcall_KovaraGL_kglFillImageBuffer, context, nBuffer, nBuffer + 56, 0);
            }
            Call(&nxs_nakedcall_KovaraGL_Image_UnlockBuffer, context, nThis, 3);
        }
        Call(&nxs_nakedcall_KovaraGL_Image_SelectFrame, context, nThis, 0, static_cast<uint64_t>(-1));
        CallSlots(&nxs_nakedcall_KovaraGL_Image_NewReference, context, {nThis, 0, static_cast<uint64_t>(-1), 0});
        // The new reference is removed at once by the handle in the upper half of its address.
        // Otherwise references would pile up among the VM's objects while Exercise is still
        // walking them.
        if (const uint64_t nReference = Result(context))
            vm.RemoveObject(0, static_cast<uint32_t>(nReference >> 32), &context);
    }

    // Every restored wrapper through its natives: reads and seeks (no
    // write reaches a file of the host), waits that never block, releases.
    static void Exercise(StandardVM &vm, Fuzz::Check &check)
    {
        NXSKovara2Processor::Context context;
        context.m_pVM = &vm;
        context.m_nRunState = NXSKovara2Processor::runRunning;
        // Scratch memory that nearly every branch uses again. A native may therefore find in it
        // what an earlier one wrote, which is wanted here as odd input.
        const Address buffer = vm.AllocateMemory(128, 0);
        const uint64_t nBuffer = NXSKovara2::AddressWord(buffer);
        // A second, larger block for the natives that fill a longer record: the camera, the mesh
        // information and the audio decoder's information.
        const uint64_t nRecord = NXSKovara2::AddressWord(vm.AllocateMemory(152, 0));
        // The first image met in the walk, used as target, texture and environment by the objects
        // after it. It stays 0 if no image came before them; in the seed the images are added
        // ahead of the contexts and the material.
        uint64_t nImage = 0;
        NXSKovara2::ObjectHeap &heap = vm.GetHeap(7);
        // The count is asked again on every round because the natives called below can add and
        // remove objects. Removed objects may leave empty places, which are skipped.
        for (uint32_t i = 0; i < heap.GetCount(); ++i) {
            Object *pObject = heap.GetAt(i);
            if (pObject == nullptr)
                continue;
            // The object's address as natives take it: the handle in the high 32 bits and offset
            // 0.
            const uint64_t nThis = static_cast<uint64_t>(pObject->GetHandle()) << 32;
            const NSLRuntimeClass *pClass = pObject->GetRuntimeClass();
            // The class is compared exactly, so kinds derived from the file object do not enter. A
            // mutated state may name some other file of the host, hence the calls only ask
            // questions.
            if (pClass == &NXSKovara2::FileObject::m_RuntimeClass) {
                Call(&nxs_nakedcall_KSystem_File_GetLength, context, nThis);
                Call(&nxs_nakedcall_KSystem_File_GetPosition, context, nThis);
                Call(&nxs_nakedcall_KSystem_File_IsSeekable, context, nThis);
            } else if (pClass == &NXSKovara2::MemoryReferenceFileObject::m_RuntimeClass) {
                // The restored position may be anywhere, and the read moves it again, so each
                // transfer first goes back to the start. Writing is allowed in this branch because
                // the file lies in VM memory.
                Call(&nxs_nakedcall_KSystem_File_Seek, context, nThis, 0, 0);
                Call(&nxs_nakedcall_KSystem_File_Read, context, nThis, nBuffer, 64);
                Call(&nxs_nakedcall_KSystem_File_Seek, context, nThis, 0, 0);
                Call(&nxs_nakedcall_KSystem_File_Write, context, nThis, nBuffer, 64);
                Call(&nxs_nakedcall_KSystem_File_Duplicate, context, nThis);
                check.Expect(Call(&nxs_nakedcall_KSystem_File_GetLength, context, nThis) == nullptr,
                             "a memory-reference file is no file");
            } else if (pObject->IsKindOf(&NXSKovara2::SynchronismObject::m_RuntimeClass)) {
                check.Expect(Call(&nxs_nakedcall_KSystem_Synchronism_Wait, context, nThis, 0) == nullptr,
                             "a synchronisation object is none");
                // With a time-out of 0 the wait either gets the object, 0, or runs out at once, 4;
                // another value would mean that it had ended in some other way.
                const int nWait = static_cast<int>(context.m_registers[NXSKovara2Processor::registerAcc]);
                check.Expect(nWait == 0 || nWait == 4, "a wait of 0 ms answered neither 0 nor 4");
                Call(&nxs_nakedcall_KSystem_Synchronism_Value, context, nThis);
                // All three natives are called on every kind of synchronisation object, so they
                // also meet objects they are not meant for. That may be turned down, which is why
                // the returned texts are not checked.
                Call(&nxs_nakedcall_KSystem_Semaphore_Release, context, nThis);
                Call(&nxs_nakedcall_KSystem_Mutex_Release, context, nThis);
                Call(&nxs_nakedcall_KSystem_SignalEvent_ResetSignal, context, nThis);
            } else if (pClass == &NXSKovara2::NXSImageObject::m_RuntimeClass) {
                ExerciseImage(vm, context, nThis, nBuffer, check);
                if (nImage == 0)
                    nImage = nThis;
            } else if (pObject->IsKindOf(&NXSKovara2::PaintContextObject::m_RuntimeClass)) {
                check.Expect(Call(&nxs_nakedcall_KovaraGL_PaintContext_Flush, context, nThis) == nullptr,
                             "a paint context object is no paint context");
                // The target is attached only for the fill and detached straight after, so the
                // context does not go on holding the image. With nImage 0 the natives run without
                // a target.
                CallSlots(&nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage, context, {nThis, nImage, 0, 0});
                CallSlots(&nxs_nakedcall_KovaraGL_PaintContext_FillRectangle, context,
                          {nThis, 1, 1, 4, 4, 0xFF00FF00u, 0, 0});
                Call(&nxs_nakedcall_KovaraGL_PaintContext_DetachTargetImage, context, nThis);
            } else if (pObject->IsKindOf(&NXSKovara2::RenderContextObject::m_RuntimeClass)) {
                check.Expect(CallSlots(&nxs_nakedcall_KovaraGL_RenderContext_GetCamera, context,
                                       {nThis, nRecord, nBuffer}) == nullptr,
                             "a render context object is no render context");
                // Hands back the values GetCamera has just written to the same two blocks, so the
                // camera that was restored goes through both directions.
                CallSlots(&nxs_nakedcall_KovaraGL_RenderContext_SetCamera, context, {nThis, nRecord, nBuffer});
                Call(&nxs_nakedcall_KovaraGL_RenderContext_SetEnvironmentMappingImage, context, nThis, nImage, 0);
                CallSlots(&nxs_nakedcall_KovaraGL_PaintContext_AttachTargetImage, context, {nThis, nImage, 0, 0});
                // The target has to be attached before rendering begins and may be detached only
                // after it has ended, so the calls are nested in this order.
                Call(&nxs_nakedcall_KovaraGL_RenderContext_Begin3DRenderer, context, nThis, 0);
                // The vertices are whatever the buffer holds at this point. Three vectors of four
                // floats take 48 bytes, well inside its 128.
                CallSlots(&nxs_nakedcall_KovaraGL_RenderContext_AddTriangleStrip, context,
                          {nThis, 0, 0, 1, nBuffer, 0, 0, 0});
                Call(&nxs_nakedcall_KovaraGL_RenderContext_End3DRenderer, context, nThis, 0);
                Call(&nxs_nakedcall_KovaraGL_PaintContext_DetachTargetImage, context, nThis);
            } else if (pClass == &NXSKovara2::VertexBufferObject::m_RuntimeClass) {
                // Tests that the native takes the object, not that mesh 0 exists: a mutated vertex
                // buffer may be empty, and the register with the answer is not looked at.
                check.Expect(CallSlots(&nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshInfoAt, context,
                                       {nThis, nRecord, 0, 3, 0, 0}) == nullptr,
                             "a vertex buffer object is no vertex buffer");
                CallSlots(&nxs_nakedcall_KovaraGL_VertexBuffer_AddTriangleStrip, context,
                          {nThis, 0, 0, 1, nBuffer, 0, 0, 0});
                Call(&nxs_nakedcall_KovaraGL_VertexBuffer_GetMeshCount, context, nThis);
            } else if (pClass == &NXSKovara2::MaterialObject::m_RuntimeClass) {
                check.Expect(Call(&nxs_nakedcall_KovaraGL_Material_GetSurfaceAttribute, context, nThis, nBuffer) ==
                                 nullptr,
                             "a material's attribute did not fit 128 bytes");
                // Gives back the attribute just read, from the same buffer, so this must follow
                // the read directly.
                Call(&nxs_nakedcall_KovaraGL_Material_SetSurfaceAttribute, context, nThis, nBuffer);
                CallSlots(&nxs_nakedcall_KovaraGL_Material_SetTexture, context, {nThis, nImage, 2, 1, 0, 0});
                Call(&nxs_nakedcall_KovaraGL_Material_GetTexture, context, nThis, 2);
            } else if (pClass == &NXSKovara2::NXSVolatileObject::m_RuntimeClass) {
                Call(&nxs_nakedcall_KSystem_VolatileObject_AttachVolatileInterface, context, nThis, 0);
                pObject->AttachVM(&vm, &context);
            } else if (pClass == &NXSKovara2::ModuleObject::m_RuntimeClass) {
                const std::wstring name = L"answer";
                // The name has 6 characters and with its terminator takes 14 bytes, which fit the
                // 16. It is the function in the module written by WriteFixtureFiles, so the seed's
                // loaded module has it and the empty module object does not.
                const Address text = vm.AllocateMemory(16, 0);
                if (void *pText = vm.TranslateAddress(text.nOffset, text.nHandle, 16))
                    memcpy(pText, name.c_str(), 2 * (name.size() + 1));
                check.Expect(Call(&nxs_nakedcall_KSystem_Module_FindFunction, context, nThis,
                                  NXSKovara2::AddressWord(text)) == nullptr,
                             "a module object is no module");
                // The same text is looked up as a variable, a name the fixture module does not
                // define, so the search also runs without a match.
                Call(&nxs_nakedcall_KSystem_Module_FindVariable, context, nThis, NXSKovara2::AddressWord(text));
            } else if (pClass == &NXSKovara2::SoundPlayerObject::m_RuntimeClass) {
                // Nothing opened: no stream asks the restored listener.
                check.Expect(Call(&nxs_nakedcall_KovaraGL_SoundPlayer_IsPlaying, context, nThis) == nullptr,
                             "a sound player object is no sound player");
                Call(&nxs_nakedcall_KovaraGL_SoundPlayer_GetVolume, context, nThis, nBuffer, 2);
                Call(&nxs_nakedcall_KovaraGL_SoundPlayer_SetListener, context, nThis, 0);
            } else if (pClass == &NXSKovara2::SoundRecorderObject::m_RuntimeClass) {
                // Only asked whether it is recording; no recording is started, so the run does not
                // depend on a sound device.
                check.Expect(Call(&nxs_nakedcall_KovaraGL_SoundRecorder_IsRecording, context, nThis) == nullptr,
                             "a sound recorder object is no sound recorder");
            } else if (pObject->IsKindOf(&NXSKovara2::AudioPlayerObject::m_RuntimeClass)) {
                check.Expect(Call(&nxs_nakedcall_KovaraGL_AudioPlayer_IsPlaying, context, nThis) == nullptr,
                             "an audio player object is no audio player");
                Call(&nxs_nakedcall_KovaraGL_AudioPlayer_GetVolume, context, nThis, nBuffer, 2);
                // The natives of the media player are called on every player that gets here, plain
                // audio players included, so their returned texts are not checked.
                Call(&nxs_nakedcall_KovaraGL_MediaPlayer_GetVideoSize, context, nThis, nBuffer);
                Call(&nxs_nakedcall_KovaraGL_MediaPlayer_SetNotificationListener, context, nThis, 0);
            } else if (pClass == &NXSKovara2::AudioDecoderObject::m_RuntimeClass) {
                check.Expect(Call(&nxs_nakedcall_KovaraGL_AudioDecoder_GetOptinalInfo, context, nThis, nRecord) ==
                                 nullptr,
                             "an audio decoder object is no audio decoder");
                // The register must say 1: a decoder opens nothing when it is restored, so it has
                // no information to give, even from a mutated state.
                check.Expect(context.m_registers[NXSKovara2Processor::registerAcc] == 1,
                             "a restored audio decoder holds a decoder");
            } else if (pClass == &NXSKovara2::Kovara2VMObject::m_RuntimeClass) {
                // Never waits: a time-out of 0 answers at once; the release
                // stops whatever the restore started.
                const uint64_t nCode = NXSKovara2::AddressWord(buffer);
                check.Expect(Call(&nxs_nakedcall_KSystem_Kovara2VM_GetExitCode, context, nThis, nCode, 0) == nullptr,
                             "a child VM object is none");
                check.Expect(context.m_registers[NXSKovara2Processor::registerAcc] == 4,
                             "a time-out of 0 answered other than 4");
                Call(&nxs_nakedcall_KSystem_Kovara2VM_ReleaseVM, context, nThis);
                // The cast relies on the exact class comparison of this branch. A kind of -1 means
                // that nothing is open, which must also hold for a child that was not opened in
                // the first place.
                check.Expect(static_cast<NXSKovara2::Kovara2VMObject *>(pObject)->GetOpenedKind() == -1,
                             "a released child is still open");
            }
        }
    }

    // The VMs and the child object keep a pointer to this handler. As a member it outlives the
    // ones made in MakeSeeds and Read, which are local to those calls.
    QuietHandler m_handler;
};

Fuzz::Registration<NativeObjectStatesReader> s_nativeObjectStates;

// The window object's saved form (its 64-byte parameters, caption, stereo
// mode name and value, frame record and interface addresses) restored into
// a window object without a display: RestoreState only, since re-opening
// what a mutant names would open windows on the runner's desktop.  Saved
// again, the object must restore from that save; released, it closes
// nothing it never opened.
class WindowObjectStateReader : public Fuzz::Reader
{
public:
    const char *Name() const override { return "window_object_state"; }
    uint32_t SeedNumber() const override { return 0x574E; }
    uint32_t ShortCount() const override { return 300; }
    // Makes two seeds: a window object saved as it is, and a copy of those bytes edited to look
    // like an open window with a caption. The second is put together by hand so that no window has
    // to be opened.
    void MakeSeeds(std::vector<Fuzz::Seed> &seeds) override
    {
        StandardVM vm;
        NXSKovara2Processor::Context context;
        context.m_pVM = &vm;
        NXSKovara2::WindowObject *pWindow = NewWindow(vm, context);
        pWindow->SetOptionalFlags(0x109);
        pWindow->EnableZBuffer(true);
        pWindow->EnableChangePhysicalMode(true);
        pWindow->SetStereoDisplayMode(L"side by side", 3);
        const Address block = vm.AllocateMemory(64, 0);
        // Two listeners take the same address, so their places in the saved form hold a real
        // address while the other listeners keep what a new object has.
        pWindow->ExchangeInterface(NXSKovara2::WindowObject::listenTimer, block);
        pWindow->ExchangeInterface(NXSKovara2::WindowObject::listenCommand, block);
        qvxxs_test::Bytes closed = Save(*pWindow, vm, context);
        seeds.push_back(Fuzz::MakeSeed("closed", closed));
        // As a window (state 2) with its caption records it: the size, the
        // style and the layout words set in the parameters.
        if (closed.size() >= 64 + 4) {
            // The edited seed is joined from three parts: these 64 bytes of parameters, a new
            // caption with its length, and everything that followed the old caption.
            qvxxs_test::Bytes window(closed.begin(), closed.begin() + 64);
            // Pairs of offset and value written over the parameters: the state 2 at offset 0, the
            // size 320 x 200 at 8 and 12, then the style and layout words.
            const uint32_t words[][2] = {{0, 2}, {8, 320}, {12, 200}, {24, 0x10}, {44, 1}, {48, 8}, {52, 6}};
            for (const auto &word : words)
                memcpy(window.data() + word[0], &word[1], 4);
            const std::wstring caption = L"窓 caption";
            // The length is counted in 16-bit units, not bytes: this caption has 9, so it takes 4
            // bytes of length and 18 of text.
            const uint32_t nUnits = static_cast<uint32_t>(caption.size());
            window.insert(window.end(), reinterpret_cast<const uint8_t *>(&nUnits),
                          reinterpret_cast<const uint8_t *>(&nUnits) + 4);
            for (wchar_t unit : caption) {
                // Each unit is stored low byte first. The first character does not fit one byte,
                // so a reader that dropped the upper half would not save the seed back unchanged.
                window.push_back(static_cast<uint8_t>(unit));
                window.push_back(static_cast<uint8_t>(unit >> 8));
            }
            // The old caption's length tells where the rest begins: 4 bytes of length at 64, then
            // two bytes a unit. An empty caption puts the rest at 68, one of 5 units at 78.
            uint32_t nOldCaption = 0;
            memcpy(&nOldCaption, closed.data() + 64, 4);
            window.insert(window.end(), closed.begin() + 68 + 2 * nOldCaption, closed.end());
            seeds.push_back(Fuzz::MakeSeed("window", window));
        }
        // Offset 64 is where the parameters end and the caption's length begins, in both seeds.
        for (Fuzz::Seed &seed : seeds) {
            seed.boundaries.push_back(64);
            seed.fields.push_back(64);
        }
        vm.RemoveObject(0, pWindow->GetHandle(), &context);
    }

    // Restores the input into a new window object, saves it and restores that save into a second
    // one. Both objects are then removed from the VM, also when the input was refused.
    void Read(const Fuzz::Bytes &input, Fuzz::Check &check) override
    {
        StandardVM vm;
        NXSKovara2Processor::Context context;
        context.m_pVM = &vm;
        NXSKovara2::WindowObject *pWindow = NewWindow(vm, context);
        const int nResult = Restore(*pWindow, vm, context, input);
        check.Expect(nResult == 0 || nResult == 1, "result other than 0 and 1");
        if (nResult != 0) {
            check.Expect(!check.Intact(), "seed refused");
        } else {
            check.Expect(pWindow->GetParams().nState <= NXSKovara2::WindowObject::stateWindow,
                         "a state the object never records restored");
            const qvxxs_test::Bytes again = Save(*pWindow, vm, context);
            check.Expect(!check.Intact() || again == input, "seed saved back differently");
            NXSKovara2::WindowObject *pSecond = NewWindow(vm, context);
            // A save that failed gives no bytes and is not passed over here: the second window is
            // then asked to restore from an empty stream, and the check reports it if that is
            // refused.
            check.Expect(Restore(*pSecond, vm, context, again) == 0, "a restored state saved unreadably");
            vm.RemoveObject(0, pSecond->GetHandle(), &context);
        }
        vm.RemoveObject(0, pWindow->GetHandle(), &context);
    }

private:
    // The VM keeps the window after AddObject, and the caller gets a plain pointer that holds
    // until RemoveObject is called with its handle. The handle is asked for only after the object
    // has been added.
    static NXSKovara2::WindowObject *NewWindow(StandardVM &vm, NXSKovara2Processor::Context &context)
    {
        NXSKovara2::WindowObject *pWindow =
            static_cast<NXSKovara2::WindowObject *>(nxs_new_object_KovaraGL_Window(&context, 0));
        vm.AddObject(pWindow, 0);
        return pWindow;
    }
    static int Restore(NXSKovara2::WindowObject &window, StandardVM &vm, NXSKovara2Processor::Context &context,
                       const qvxxs_test::Bytes &bytes)
    {
        KSystem::KSmartBuffer stream;
        stream.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
        // Writing leaves the stream at its end, so it is set back to the start; otherwise
        // RestoreState would find nothing to read.
        stream.Seek(0, 0);
        return window.RestoreState(&stream, &vm, &context);
    }
    // Returns no bytes if the object refuses to save. The data is read from offset 0 whatever
    // position the save left the stream at, so no seek is needed.
    static qvxxs_test::Bytes Save(NXSKovara2::WindowObject &window, StandardVM &vm,
                                  NXSKovara2Processor::Context &context)
    {
        KSystem::KSmartBuffer stream;
        if (window.SaveState(&stream, &vm, &context) != 0)
            return {};
        qvxxs_test::Bytes bytes(stream.GetLength());
        stream.ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
        return bytes;
    }
};

Fuzz::Registration<WindowObjectStateReader> s_windowObjectState;

} // namespace
