/*
 * Turns a library path into a table of function pointers. The path comes from an environment
 * variable or a default name; open_once hands out one cached handle per path under a lock, and
 * bind then looks up each symbol, the first missing one ending the attempt with an error. Callers
 * get a read-only table whose addresses stay valid because the handles are never closed.
 */
#include "provider/speech/library.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

namespace velantrine::server::provider::speech {

using fennimar_utils::Result;

namespace {

// A variable set to an empty string counts as unset, so the fallback applies then too.
std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// Opens `path` once per process; the handle is never closed.
Result<void*> open_once(const std::string& path, std::string_view library, std::string_view file) {
    // Held across lookup, dlopen and insert, so two threads asking for the same path can't both
    // open it.
    static std::mutex mutex;
    static std::map<std::string, void*> opened;
    std::lock_guard lock(mutex);
    if (const auto it = opened.find(path); it != opened.end()) return it->second;
    // RTLD_NOW makes an unresolved symbol fail here, as an error we can return, and not in the
    // middle of a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        // dlerror may return null, which std::string must not be built from.
        const std::string reason = why ? why : "";
        if (reason.find("No such file") != std::string::npos) {
            return fennimar_utils::err(fmt::format("{} library not installed ({} not found)", library, file));
        }
        return fennimar_utils::err(fmt::format("{} library {} could not be loaded: {}", library, path, reason));
    }
    // Only successes are stored, so a path that failed is tried again on the next call.
    opened.emplace(path, handle);
    return handle;
}

// Fn is deduced from the table's field, while dlsym knows nothing of types: a field declared with
// the wrong signature still binds without an error.
template <class Fn>
Result<void> bind(void* handle, const char* symbol, Fn& out, std::string_view library, const std::string& path) {
    void* address = dlsym(handle, symbol);
    if (!address) return fennimar_utils::err(fmt::format("{} library {} lacks {}", library, path, symbol));
    out = reinterpret_cast<Fn>(address);
    return {};
}

// "/opt/lib/libwhisper.so" gives "libwhisper.so"; a bare name comes back unchanged.
std::string file_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string whisper_library_path() { return env_or("VTN_WHISPER_LIBRARY", "libwhisper.so"); }
std::string sherpa_library_path() { return env_or("VTN_SHERPA_ONNX_LIBRARY", "libsherpa-onnx-c-api.so"); }

Result<std::shared_ptr<const WhisperApi>> open_whisper(const std::string& path) {
    constexpr std::string_view kName = "whisper.cpp";
    FU_TRY(void* handle, open_once(path, kName, file_name(path)));
    // A fresh table for each call, though calls with one path share the library handle. It is
    // returned only once every field is bound, so callers needn't test single pointers for null.
    auto api = std::make_shared<WhisperApi>();
    FU_CHECK(bind(handle, "whisper_context_default_params", api->context_default_params, kName, path));
    FU_CHECK(bind(handle, "whisper_init_from_file_with_params_no_state", api->init_from_file_no_state, kName, path));
    FU_CHECK(bind(handle, "whisper_init_state", api->init_state, kName, path));
    FU_CHECK(bind(handle, "whisper_free", api->free, kName, path));
    FU_CHECK(bind(handle, "whisper_free_state", api->free_state, kName, path));
    FU_CHECK(bind(handle, "whisper_full_default_params", api->full_default_params, kName, path));
    FU_CHECK(bind(handle, "whisper_full_with_state", api->full_with_state, kName, path));
    FU_CHECK(bind(handle, "whisper_full_n_segments_from_state", api->n_segments, kName, path));
    FU_CHECK(bind(handle, "whisper_full_get_segment_text_from_state", api->segment_text, kName, path));
    return std::shared_ptr<const WhisperApi>(std::move(api));
}

Result<std::shared_ptr<const SherpaApi>> open_sherpa(const std::string& path) {
    constexpr std::string_view kName = "sherpa-onnx";
    FU_TRY(void* handle, open_once(path, kName, file_name(path)));
    auto api = std::make_shared<SherpaApi>();
    FU_CHECK(bind(handle, "SherpaOnnxCreateOfflineTts", api->create, kName, path));
    FU_CHECK(bind(handle, "SherpaOnnxDestroyOfflineTts", api->destroy, kName, path));
    FU_CHECK(bind(handle, "SherpaOnnxOfflineTtsSampleRate", api->sample_rate, kName, path));
    FU_CHECK(bind(handle, "SherpaOnnxOfflineTtsGenerateWithConfig", api->generate, kName, path));
    FU_CHECK(bind(handle, "SherpaOnnxDestroyOfflineTtsGeneratedAudio", api->destroy_audio, kName, path));
    return std::shared_ptr<const SherpaApi>(std::move(api));
}

}  // namespace velantrine::server::provider::speech
