/*
 * Starts each test case on a reset simulator with an empty call journal, and gives the cases
 * readers of that journal.
 */
#include "wrappers_fixture.h"

namespace wrappers_test {

std::vector<Call> journal() { return test_support::sim_journal(); }

std::vector<std::string> journal_names(const std::string &prefix) {
    std::vector<std::string> out;
    // The vector that journal() returns is a temporary, which the loop keeps alive until its end.
    for (const Call &c : journal())
        if (c.name.compare(0, prefix.size(), prefix) == 0) out.push_back(c.name);
    return out;
}

int32_t count_of(const char *name) { return zq_sim_journal_count_of(name); }

int32_t find_call(const char *name, int32_t from) { return zq_sim_journal_find(name, from); }

void SimTest::SetUp() {
    zq_sim_reset();
    zq_sim_journal_clear();
}

void SimTest::TearDown() {
    zq_sim_fault_clear_all();
    zq_sim_reset();
}

}  // namespace wrappers_test
