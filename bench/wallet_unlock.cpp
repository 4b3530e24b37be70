// Wallet unlock for 1, 10 and 100 wallets in the manifest: the whole unlock as
// the route runs it (Argon2id, derivation of every wallet, install, token), and
// apart from it the part that holds the state's write lock.
#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>

#include "fennimar_utils/keys.hpp"
#include "state/state.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "wallet/files.hpp"
#include "wallet/session.hpp"

namespace {

namespace wallet = velantrine::server::wallet;
namespace state = velantrine::server::state;

constexpr const char* kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr const char* kPassphrase = "bench passphrase";

// A data directory holding seed.json and a manifest of `wallets` entries.
void prepare(std::int64_t wallets) {
    (void)state::verify_runtime();
    auto record = fennimar_utils::crypto::EncryptedSeed::encrypt(kPhrase, kPassphrase);
    (void)record->save(*wallet::seed_path());
    wallet::WalletManifest m;
    for (std::int64_t i = 0; i < wallets; ++i) {
        std::string label = "w";
        label += std::to_string(i);
        m.wallets.push_back({static_cast<std::uint32_t>(i), i == 0 ? wallet::WalletType::Main : wallet::WalletType::Agent,
                             std::move(label)});
    }
    (void)wallet::save_manifest(m);
}

void BM_Unlock(benchmark::State& st) {
    vtn::testing::TempHome home;
    prepare(st.range(0));
    // The backend sign-in is refused at once (nothing listens there), so the
    // figure is our own work; its warning is silenced.
    ::setenv("VELANTRINE_BACKEND_URL", "http://127.0.0.1:9", 1);
    spdlog::set_level(spdlog::level::err);
    auto shared = std::make_shared<state::StateLock>();
    for (auto _ : st) {
        auto res = vtn::testing::run_async(wallet::complete_unlock(kPassphrase, shared, nullptr, nullptr));
        if (res.status != 200) st.SkipWithError("unlock failed");
        // Keep the token set from growing across iterations.
        shared->write([](state::AppState& s) { s.admin_tokens.clear(); });
    }
    ::unsetenv("VELANTRINE_BACKEND_URL");
}
BENCHMARK(BM_Unlock)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The write-lock hold of an unlock: replacing the maps (old keys wiped) and the seed.
void BM_LockHeldDuringUnlock(benchmark::State& st) {
    vtn::testing::TempHome home;
    prepare(st.range(0));
    auto keys = wallet::unlock_wallet(kPassphrase);
    if (!keys) {
        st.SkipWithError("unlock failed");
        return;
    }
    auto shared = std::make_shared<state::StateLock>();
    for (auto _ : st) {
        st.PauseTiming();
        wallet::SessionKeys copy;
        copy.evm_keys = keys->evm_keys;
        copy.evm_addresses = keys->evm_addresses;
        copy.solana_keys = keys->solana_keys;
        copy.solana_addresses = keys->solana_addresses;
        copy.seed = keys->seed;
        st.ResumeTiming();
        shared->write([&](state::AppState& s) {
            wallet::install_session(s, std::move(copy), kPassphrase);
            s.admin_tokens.insert("token");
        });
    }
}
BENCHMARK(BM_LockHeldDuringUnlock)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
