// Shared fixture of the video wrapper tests: a freshly reset simulator per
// case, and readers of its call journal.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_journal.h"
#include "zq_sim.h"

namespace wrappers_test {

using Call = test_support::sim_call_t;

std::vector<Call> journal();
// Names of the journaled calls that start with prefix (e.g. "KR_VIN_"), in order.
std::vector<std::string> journal_names(const std::string &prefix = "");
int32_t count_of(const char *name);
// Index in journal() of the first call named name at or after from; -1 when none.
int32_t find_call(const char *name, int32_t from = 0);

class SimTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace wrappers_test
