// The speech libraries opened at run time (whisper.cpp, sherpa-onnx), each
// behind a table of the functions we call. A library is opened once per path
// and stays loaded: their worker threads make unloading unsafe.
#pragma once

#include <memory>
#include <string>

#include "fennimar_utils/error.hpp"
#include "provider/speech/sherpa_api.hpp"
#include "provider/speech/whisper_api.hpp"

namespace velantrine::server::provider::speech {

struct WhisperApi {
    whisper_context_default_params_fn context_default_params;
    whisper_init_from_file_with_params_no_state_fn init_from_file_no_state;
    whisper_init_state_fn init_state;
    whisper_free_fn free;
    whisper_free_state_fn free_state;
    whisper_full_default_params_fn full_default_params;
    whisper_full_with_state_fn full_with_state;
    whisper_full_n_segments_from_state_fn n_segments;
    whisper_full_get_segment_text_from_state_fn segment_text;
};

struct SherpaApi {
    SherpaOnnxCreateOfflineTts_fn create;
    SherpaOnnxDestroyOfflineTts_fn destroy;
    SherpaOnnxOfflineTtsSampleRate_fn sample_rate;
    SherpaOnnxOfflineTtsGenerateWithConfig_fn generate;
    SherpaOnnxDestroyOfflineTtsGeneratedAudio_fn destroy_audio;
};

// The library file: VTN_WHISPER_LIBRARY / VTN_SHERPA_ONNX_LIBRARY when set,
// else the plain library name, found on the loader's search path.
std::string whisper_library_path();
std::string sherpa_library_path();

// A missing library fails with "… library not installed (… not found)".
fennimar_utils::Result<std::shared_ptr<const WhisperApi>> open_whisper(const std::string& path);
fennimar_utils::Result<std::shared_ptr<const SherpaApi>> open_sherpa(const std::string& path);

}  // namespace velantrine::server::provider::speech
