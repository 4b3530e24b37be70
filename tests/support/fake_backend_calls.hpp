// The speech and vision tool routes of a live call, on a FakeBackend:
// GET /api/stt/models and /api/v1/vision/models list "stt-1" and "vision-1";
// POST /api/web/tools/stt and /api/web/tools/vision read a multipart form and
// answer their scripted replies in order, the last one repeating.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_backend.hpp"

namespace vtn::testing {

class FakeCallTools {
public:
    explicit FakeCallTools(FakeBackend& backend);

    // One form the tool route received: its text fields and its first file.
    struct Form {
        std::map<std::string, std::string> fields;
        std::string file_name, content_type, data;
    };

    // Default: 200 {"text": "hello there"} and 200 {"text": "a cup on a desk"}.
    void script_stt(std::vector<Response> replies);
    void script_vision(std::vector<Response> replies);
    std::vector<Form> stt_forms() const;
    std::vector<Form> vision_forms() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vtn::testing
