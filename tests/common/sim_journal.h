// The board simulator's call journal as a list, for tests that check which
// SDK calls were made, with which arguments and results.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "zq_sim.h"

namespace test_support {

struct sim_call_t {
    std::string name;
    std::vector<int64_t> args;
    int32_t result;
};

// Every journaled call, oldest first.
inline std::vector<sim_call_t> sim_journal()
{
    std::vector<sim_call_t> out;
    const int32_t n = zq_sim_journal_count();
    for (int32_t i = 0; i < n; ++i) {
        zq_sim_call_t c = {};
        if (zq_sim_journal_get(i, &c) != 0) {
            continue;
        }
        out.push_back(sim_call_t{c.name, std::vector<int64_t>(c.args, c.args + c.arg_count), c.result});
    }
    return out;
}

} // namespace test_support
