// The natives and factories of the sound player and recorder objects
// (win32/qvxxs/natives/nxs_sound_objects) and of the audio player, media
// player and audio decoder objects (win32/qvxxs/natives/nxs_audio_objects),
// declared apart from their classes so that the portable tables can name
// them.
#pragma once

#include "common/qvxxs/nxs_object.h"
#include "common/qvxxs/nxs_processor.h"

// Both arguments are pasted into the symbol, so (SoundPlayer, Open) declares
// nxs_nakedcall_KovaraGL_SoundPlayer_Open. The semicolon is part of the macro, which is why the
// uses below have none. Each declared function takes the context and the raw argument block and
// returns a wide string pointer.
#define NXS_SOUND_NATIVE(family, name)                                                                                 \
    NSL_API const wchar_t *nxs_nakedcall_KovaraGL_##family##_##name(NXSKovara2Processor::Context *pContext,            \
                                                                    void *pArguments);
// The words are pasted exactly as they stand, so their spelling is part of the linked symbol. A
// change here has to be made in the definition and in each table that names the function, or the
// link fails.
NXS_SOUND_NATIVE(SoundPlayer, Close)
NXS_SOUND_NATIVE(SoundPlayer, GetPlayingPosition)
NXS_SOUND_NATIVE(SoundPlayer, GetVolume)
NXS_SOUND_NATIVE(SoundPlayer, IsPaused)
NXS_SOUND_NATIVE(SoundPlayer, IsPlaying)
NXS_SOUND_NATIVE(SoundPlayer, Open)
NXS_SOUND_NATIVE(SoundPlayer, Pause)
NXS_SOUND_NATIVE(SoundPlayer, Play)
NXS_SOUND_NATIVE(SoundPlayer, PrepareStream)
NXS_SOUND_NATIVE(SoundPlayer, Restart)
NXS_SOUND_NATIVE(SoundPlayer, SeekPosition)
NXS_SOUND_NATIVE(SoundPlayer, SetListener)
NXS_SOUND_NATIVE(SoundPlayer, SetVolume)
NXS_SOUND_NATIVE(SoundPlayer, Stop)
NXS_SOUND_NATIVE(SoundPlayer, Write)
NXS_SOUND_NATIVE(SoundPlayer, WriteStatic)
NXS_SOUND_NATIVE(SoundRecorder, Close)
NXS_SOUND_NATIVE(SoundRecorder, EnumerateDevices)
NXS_SOUND_NATIVE(SoundRecorder, GetVolume)
NXS_SOUND_NATIVE(SoundRecorder, IsRecording)
NXS_SOUND_NATIVE(SoundRecorder, Open)
NXS_SOUND_NATIVE(SoundRecorder, PrepareStream)
NXS_SOUND_NATIVE(SoundRecorder, Read)
NXS_SOUND_NATIVE(SoundRecorder, SetVolume)
NXS_SOUND_NATIVE(SoundRecorder, Start)
NXS_SOUND_NATIVE(SoundRecorder, Stop)
NXS_SOUND_NATIVE(AudioPlayer, ClonePlayer)
NXS_SOUND_NATIVE(AudioPlayer, Close)
NXS_SOUND_NATIVE(AudioPlayer, Create)
NXS_SOUND_NATIVE(AudioPlayer, GetPosition)
NXS_SOUND_NATIVE(AudioPlayer, GetSampleFrequency)
NXS_SOUND_NATIVE(AudioPlayer, GetTotalLength)
NXS_SOUND_NATIVE(AudioPlayer, GetVolume)
NXS_SOUND_NATIVE(AudioPlayer, IsPaused)
NXS_SOUND_NATIVE(AudioPlayer, IsPlaying)
NXS_SOUND_NATIVE(AudioPlayer, Open)
NXS_SOUND_NATIVE(AudioPlayer, Pause)
NXS_SOUND_NATIVE(AudioPlayer, Play)
NXS_SOUND_NATIVE(AudioPlayer, Restart)
NXS_SOUND_NATIVE(AudioPlayer, SeekPosition)
NXS_SOUND_NATIVE(AudioPlayer, SetLoop)
NXS_SOUND_NATIVE(AudioPlayer, SetVolume)
NXS_SOUND_NATIVE(AudioPlayer, Stop)
NXS_SOUND_NATIVE(MediaPlayer, DrawVideo)
NXS_SOUND_NATIVE(MediaPlayer, GetVideoSize)
NXS_SOUND_NATIVE(MediaPlayer, SetNotificationListener)
NXS_SOUND_NATIVE(MediaPlayer, SetVideoView)
NXS_SOUND_NATIVE(AudioDecoder, Close)
NXS_SOUND_NATIVE(AudioDecoder, Create)
NXS_SOUND_NATIVE(AudioDecoder, DecodeNext)
NXS_SOUND_NATIVE(AudioDecoder, GetFormat)
NXS_SOUND_NATIVE(AudioDecoder, GetOptinalInfo)
NXS_SOUND_NATIVE(AudioDecoder, GetTotalLength)
NXS_SOUND_NATIVE(AudioDecoder, Open)
NXS_SOUND_NATIVE(AudioDecoder, ReadDecodedBuffer)
NXS_SOUND_NATIVE(AudioDecoder, SeekPosition)
#undef NXS_SOUND_NATIVE
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_SoundPlayer(NXSKovara2Processor::Context *pContext,
                                                                int nClassIndex);
// Factories are written out in full because their signature differs from that of the natives: they
// take a class index in place of an argument block and return an object pointer.
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_SoundRecorder(NXSKovara2Processor::Context *pContext,
                                                                  int nClassIndex);
// Each of the five families above has a factory of its own, and it follows the same naming pattern
// with nxs_new_object in front.
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_AudioPlayer(NXSKovara2Processor::Context *pContext,
                                                                int nClassIndex);
// MediaPlayer declares just four natives above, all for video and notification, and none for
// opening or playing; it still needs its own factory.
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_MediaPlayer(NXSKovara2Processor::Context *pContext,
                                                                int nClassIndex);
// The decoder's natives above include Create and Open besides this factory, so making the object
// and opening a source are separate entry points.
NSL_API NXSKovara2::Object *nxs_new_object_KovaraGL_AudioDecoder(NXSKovara2Processor::Context *pContext,
                                                                 int nClassIndex);
