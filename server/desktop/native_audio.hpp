// The desktop module's sound capture, as plain functions behind the module's entry: the
// default output's monitor, recorded while a capture with audio runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvt::desktop {

// Called on the audio thread: frames × channels interleaved 16-bit samples.
using NativePCMFn = void (*)(void* ctx, const int16_t* samples, size_t frames, int channels);
// Called on the audio thread, once a capture: why no sound arrives (no sound server, no monitor).
using NativeAudioNoteFn = void (*)(void* ctx, const char* why);

struct NativeAudio {
  // Set before startAudio.
  void (*setCallbacks)(NativePCMFn pcm, NativeAudioNoteFn note, void* ctx);
  // Starts the audio thread unless it runs; it keeps trying every 2 s until stopAudio.
  void (*startAudio)();
  // Ends the thread and closes the recording stream; returns when both are gone.
  void (*stopAudio)();
};

// The recording: 48 kHz stereo, what the Opus track carries.
inline constexpr int kAudioRate = 48'000;
// How long the audio thread waits before it asks the sound server again.
inline constexpr int kAudioRetryMs = 2000;

}  // namespace zvt::desktop
