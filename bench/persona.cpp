// The persona library's hot paths beside plain anchors of the same size,
// printing each ratio at the end: the system prompt against copying a prompt
// of its size, a 10-operation memory batch on a 500,000-character file against
// one find pass, the memory search over 50 sessions x 500 messages against a
// byte search of the same texts, and the tool policy tests against a hash-set
// lookup (with a count of the allocations they make: none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/persona/policy.hpp"
#include "fennimar_utils/persona/prompt.hpp"
#include "fennimar_utils/persona/skills.hpp"
#include "median_reporter.hpp"

namespace {
// Counts calls in the whole program, the benchmark library's included, so a reader has to take the
// difference around the code it measures.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole program. malloc(0) may return null, while operator
// new has to return a valid pointer or throw, so a request for 0 bytes asks for 1. The default
// array form calls this one and is counted too.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form is replaced as well, so that memory from malloc goes back to free whichever
// delete the compiler chooses.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace fennimar_utils::persona;
using nlohmann::json;

// Fills the User section with numbered lines. A line is shorter than 60 characters, so the test
// stops in time to keep the text below chars: for 5000 it ends between 4940 and 4999.
std::string active_memory(std::size_t chars) {
    std::string m = "# Memory\n\n## User\n";
    for (int i = 0; m.size() + 60 < chars; ++i) m += "- the user mentioned fact number " + std::to_string(i) + " once\n";
    return m;
}

struct PromptInputs {
    prompt::PromptPersona persona{prompt::avatar_line("fox"), "Nova", "Research partner", "Reads papers.", false, true};
    std::string memory = active_memory(5000) + "## Archive\n- old\n";
    std::vector<prompt::NamePair> contacts, skills;
    PromptInputs() {
        for (int i = 0; i < 20; ++i) contacts.push_back({"Contact " + std::to_string(i), i % 2 ? "Chef" : "Assistant"});
        // Copied into strings once, here, so that build() times the prompt and not the conversion
        // of the catalogue.
        for (const auto& s : skills::catalogue()) skills.push_back({std::string(s.id), std::string(s.description)});
        for (int i = 0; i < 20; ++i) skills.push_back({"custom-" + std::to_string(i), "A custom skill that does thing " + std::to_string(i)});
    }
    std::string build() const {
        return prompt::build_system_prompt(persona, "2025-01-02 (+01:00)", memory, contacts, skills,
                                           call::CallPrompt{0, 20, true, true}, std::nullopt);
    }
};

void BM_PromptBuild(benchmark::State& state) {
    const PromptInputs in;
    for (auto _ : state) benchmark::DoNotOptimize(in.build());
}
void BM_PromptCopy(benchmark::State& state) {
    // Copies the very prompt that BM_PromptBuild makes, so both handle the same number of bytes.
    const std::string prompt = PromptInputs().build();
    for (auto _ : state) {
        std::string copy = prompt;
        benchmark::DoNotOptimize(copy.data());
    }
}

// Ends at the first line that reaches 499,000 characters. That takes some 10,000 archive entries
// of just under 50 characters, so the entries numbered 100 to 102 and 200 to 202 that ten_ops
// edits are present.
std::string big_memory() {
    std::string m = active_memory(4000) + "\n## Archive\n";
    for (int i = 0; m.size() < 499000; ++i) m += "- archived entry " + std::to_string(i) + " about something long past\n";
    return m;
}
std::vector<memory::MemoryOp> ten_ops() {
    std::vector<memory::MemoryOp> ops;
    // The space after the number makes the match unique: "- archived entry 100 " does not match
    // entry 1000, whose next character is another 0.
    for (int i = 0; i < 3; ++i) ops.push_back({"replace", "", "", "- archived entry " + std::to_string(100 + i) + " ", "- rewritten " + std::to_string(i) + " "});
    // Includes the line break, so the whole line goes and no blank line stays behind.
    for (int i = 0; i < 3; ++i) ops.push_back({"remove", "", "", "- archived entry " + std::to_string(200 + i) + " about something long past\n", ""});
    for (int i = 0; i < 2; ++i) ops.push_back({"add", "archive", "- new archive entry " + std::to_string(i), "", ""});
    for (int i = 0; i < 2; ++i) ops.push_back({"add", "user", "- new user fact " + std::to_string(i), "", ""});
    return ops;
}
void BM_ApplyOps(benchmark::State& state) {
    const std::string text = big_memory();
    const auto ops = ten_ops();
    // Checked once outside the timing. A batch that failed early would otherwise be timed as if it
    // had done the work.
    if (!memory::apply_ops(text, ops)) state.SkipWithError("the batch failed");
    for (auto _ : state) benchmark::DoNotOptimize(memory::apply_ops(text, ops));
}
void BM_FindPass(benchmark::State& state) {
    const std::string text = big_memory();
    // The text searched for is absent, so find has to go through the whole file.
    for (auto _ : state) benchmark::DoNotOptimize(text.find("- not present anywhere"));
}

std::vector<json> sessions() {
    std::vector<json> out;
    for (int s = 0; s < 50; ++s) {
        json messages = json::array();
        for (int m = 0; m < 500; ++m) {
            std::string text = "Message " + std::to_string(m) + " of session " + std::to_string(s) + ": ";
            while (text.size() < 1000) text += "Some Ordinary Words about plans, weather and the week ahead. ";
            if (m % 97 == 0) text += " ZEPPELIN";
            messages.push_back({{"role", m % 2 ? "assistant" : "user"}, {"content", text}});
        }
        out.push_back({{"id", "s" + std::to_string(s)}, {"name", "Session"}, {"created_at", s}, {"messages", messages}});
    }
    return out;
}
void BM_MemorySearch(benchmark::State& state) {
    const auto all = sessions();
    const std::string memory = active_memory(5000);
    // The phrase occurs in no session, so a search cannot finish early with enough results.
    // BM_ByteSearch looks for the same one.
    for (auto _ : state) benchmark::DoNotOptimize(memory::render_memory_search("no such phrase", memory, all, std::nullopt, 10));
}
void BM_ByteSearch(benchmark::State& state) {
    const auto all = sessions();
    // Pointers into the JSON in all, which stays alive and unchanged during the loop. Collecting
    // them first keeps the walk through the JSON out of the timed search.
    std::vector<const std::string*> texts;
    for (const auto& s : all)
        for (const auto& m : s["messages"]) texts.push_back(&m["content"].get_ref<const std::string&>());
    for (auto _ : state) {
        std::size_t hits = 0;
        for (const std::string* t : texts) hits += t->find("no such phrase") != std::string::npos;
        benchmark::DoNotOptimize(hits);
    }
}

// Names from three policy lists, where one may appear more than once, plus two added by hand. Both
// tool benchmarks use the same names.
std::vector<std::string> tool_names() {
    std::vector<std::string> names;
    for (auto list : {policy::simple_chat_denied(), policy::plan_tools(), policy::permissionable_tools()})
        for (auto n : list) names.emplace_back(n);
    names.push_back("respond");
    names.push_back("unknown_tool");
    return names;
}
void BM_PolicyCheck(benchmark::State& state) {
    const auto names = tool_names();
    std::size_t allocations = 0;
    for (auto _ : state) {
        // Read right around the policy calls, so allocations by the benchmark loop itself are left
        // out.
        const std::size_t before = g_allocations.load();
        std::size_t yes = 0;
        // Adding up the five answers uses each result, so the calls cannot be dropped as dead
        // code.
        for (const std::string& n : names)
            yes += policy::chat_allowed(n) + policy::plan_allowed(n) + policy::required_skill(n).has_value() +
                   policy::requires_permission(n) + policy::permissionable(n);
        allocations += g_allocations.load() - before;
        benchmark::DoNotOptimize(yes);
    }
    // The total over all iterations, not an average, so even a single allocation shows.
    state.counters["allocations"] = static_cast<double>(allocations);
}
void BM_HashSetLookup(benchmark::State& state) {
    const auto names = tool_names();
    // Views as keys: a lookup turns the std::string into a view without allocating, which keeps
    // the anchor cheap.
    std::unordered_set<std::string_view> set;
    for (auto n : policy::permissionable_tools()) set.insert(n);
    for (auto _ : state) {
        std::size_t yes = 0;
        // Five lookups per name, as many as the policy tests above.
        for (const std::string& n : names)
            for (int k = 0; k < 5; ++k) yes += set.contains(n);
        benchmark::DoNotOptimize(yes);
    }
}

BENCHMARK(BM_PromptBuild);
BENCHMARK(BM_PromptCopy);
// Both benchmarks of a pair use the same unit, so main divides like by like.
BENCHMARK(BM_ApplyOps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemorySearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyCheck);
BENCHMARK(BM_HashSetLookup);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Time per iteration, in the run's own unit.
    vtn::bench::MedianReporter reporter([](const benchmark::BenchmarkReporter::Run& run) -> std::optional<double> {
        return run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(run.time_unit);
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::pair<const char*, const char*> pairs[] = {{"BM_PromptBuild", "BM_PromptCopy"},
                                                         {"BM_ApplyOps", "BM_FindPass"},
                                                         {"BM_MemorySearch", "BM_ByteSearch"},
                                                         {"BM_PolicyCheck", "BM_HashSetLookup"}};
    for (const auto& [ours, anchor] : pairs) {
        const double a = reporter.figures[anchor], o = reporter.figures[ours];
        // Printed only when both times are there. 3000 against 1500 gives "2.00 x" the anchor.
        if (a > 0 && o > 0) std::printf("%s: %.2f x %s\n", ours, o / a, anchor);
    }
    benchmark::Shutdown();
    return 0;
}
