// Doubles for the button and skin page tests: a sound player that counts
// its starts, a parent sprite that records every command reaching it, and
// solid images.
#pragma once

#include "common/kovaragl/kgl_image_object.h"
#include "common/kovaragl/media/kgl_audio_player_interface.h"
#include "common/kovaraglx/sprite/kglx_sprite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kglx_test {

using namespace KovaraGL;

class CountingSound : public KGLAudioPlayerInterface
{
public:
    int Open(const wchar_t *, int64_t, KSystem::KEnvironmentInterface *) override { return 1; }
    int OpenFile(KSystem::KFileInterface *, bool, int64_t) override { return 1; }
    KGLAudioPlayerInterface *ClonePlayer() override { return nullptr; }
    int Close() override { return 0; }
    int Play(int64_t flags) override
    {
        ++m_nPlays;
        m_nLastFlags = flags;
        return 0;
    }
    int Stop() override { return 0; }
    int SetLoop(bool, int64_t, int64_t) override { return 0; }
    int Pause() override { return 0; }
    int Restart() override { return 0; }
    int GetVolume(float *, uint32_t) override { return 0; }
    int SetVolume(const float *, uint32_t) override { return 0; }
    using KGLAudioPlayerInterface::GetVolume;
    using KGLAudioPlayerInterface::SetVolume;
    bool IsPlaying() override { return false; }
    bool IsPaused() override { return false; }
    uint32_t GetSampleFrequency() override { return 8000; }
    int64_t GetTotalLength() override { return 0; }
    int64_t GetPosition() override { return 0; }
    void SeekPosition(int64_t) override {}
    KGLAudioInputStream *GetAudioInputStream() override { return nullptr; }
    void ReservedHook(uint32_t) override {}
    void SetMutex(KSystem::KSharableMutex *) override {}

    int m_nPlays = 0;
    int64_t m_nLastFlags = -1;
};

// A back end of the engine's sound player that takes every stream.
class AcceptingSound : public CountingSound
{
public:
    int OpenFile(KSystem::KFileInterface *pFile, bool bDelete, int64_t flags) override
    {
        m_nOpenFlags = flags;
        m_bTookFile = bDelete;
        if (bDelete)
            delete pFile;
        return 0;
    }
    static KGLAudioPlayerInterface *Make() { return new AcceptingSound; }
    int64_t m_nOpenFlags = -1;
    bool m_bTookFile = false;
};

// A back end that refuses every stream (letting go of one it was given).
class RefusingSound : public CountingSound
{
public:
    int OpenFile(KSystem::KFileInterface *pFile, bool bDelete, int64_t) override
    {
        if (bDelete)
            delete pFile;
        return 1;
    }
    static KGLAudioPlayerInterface *Make() { return new RefusingSound; }
};

struct CommandRecord
{
    std::wstring command;
    int64_t nParam;
    int64_t nCode;
    int32_t nPriority;
    int32_t bOverwritable;
};

// Records the commands its children send it and takes them.
class CommandParent : public KGLSprite
{
public:
    bool OnCommand(const wchar_t *pwszCommand, int64_t nParam, int64_t nCode, int32_t nPriority,
                   int32_t bOverwritable) override
    {
        m_commands.push_back({pwszCommand, nParam, nCode, nPriority, bOverwritable});
        return true;
    }
    std::vector<std::wstring> Commands() const
    {
        std::vector<std::wstring> texts;
        for (const CommandRecord &record : m_commands)
            texts.push_back(record.command);
        return texts;
    }
    std::vector<CommandRecord> m_commands;
};

// A w x h ARGB image of one colour.
inline std::unique_ptr<KGLImage> SolidImage(uint32_t nArgb, int32_t w, int32_t h)
{
    std::unique_ptr<KGLImage> pImage(new KGLImage);
    EXPECT_EQ(pImage->CreateImage(w, h, formatARGB, 32, 0, 1, 0), 0);
    pImage->FillImage(&nArgb, nullptr);
    return pImage;
}

inline uint32_t PixelAt(KGLImageObject *pImage, int32_t x, int32_t y)
{
    uint32_t argb = 0;
    if (pImage != nullptr)
        pImage->GetPixelColor(&argb, x, y);
    return argb;
}

} // namespace kglx_test
