// Runs arbitrary bytes through the WebM repair and the FFmpeg decoder and
// checks the laws: every edit lies inside the bytes, the repaired copy is
// never longer, and a decode of the bytes, repaired or not, ends in samples
// within the limit or in an error.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "provider/speech/av_module.hpp"
#include "provider/speech/decode.hpp"

using namespace velantrine::server::provider::speech;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void decode(std::string_view bytes) {
    const auto out = velantrine_av_module()->decode(bytes, "webm");
    if (!out) return;
    require(out->sample_rate > 0);
    require(out->samples.size() <= kMaxDecodedSamples);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (size > 0) {
        if (const auto read = ebml_read_size(bytes, 0)) require(read->second >= 1 && read->second <= 8 && read->second <= size);
    }
    const auto edits = find_repair_edits(bytes);
    for (const auto& e : edits) require(e.position + (e.remove ? e.amount : 8) <= size);
    const std::string repaired = apply_repair_edits(bytes, edits);
    require(repaired.size() <= size);
    decode(bytes);
    if (!edits.empty()) decode(repaired);
    return 0;
}
