#pragma once
// The local security authority's private data, as the stand-in keeps it: the secret
// "DefaultPassword" in <sim root>/lsa.secret (its UTF-16 units, little-endian, mode 0600).
#include <span>
#include <string_view>
#include <vector>

#include "hv/error.hpp"
#include "hv/platform/sim.hpp"

namespace hv::platform {

// An open policy. Opening fails with code 5 unless running as administrator, or when
// faults.json has an entry for op "lsa_open"; the other calls fault by "lsa_store",
// "lsa_retrieve" and "lsa_delete".
class LsaPolicy {
public:
    static Result<LsaPolicy> open(const SimRoot& sim);

    // LsaStorePrivateData with data.
    Status store(std::string_view name, std::span<const char16_t> units) const;
    // LsaRetrievePrivateData: the units; code 2 when there is no secret. The caller wipes them.
    Result<std::vector<char16_t>> retrieve(std::string_view name) const;
    // LsaStorePrivateData without data: code 2 when there is no secret.
    Status remove(std::string_view name) const;

private:
    explicit LsaPolicy(SimRoot sim) : sim_(std::move(sim)) {}
    std::filesystem::path file(std::string_view name) const;
    SimRoot sim_;
};

}  // namespace hv::platform
