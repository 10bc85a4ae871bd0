// A test fixture over the process-wide simulated bus: an empty bus before each
// test, and views of its call log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Bus.h"

class SimBusTest : public ::testing::Test {
protected:
    void SetUp() override { bus().Clear(); }

    static sim::Bus& bus() { return sim::TheBus(); }

    // "FT_Open 0", "FT_SetTimeouts 2000,2000", ...: each call's name and arguments.
    static std::vector<std::string> CallNames() {
        std::vector<std::string> names;
        for (const sim::Call& call : bus().Log()) {
            std::string name = call.function;
            for (std::size_t i = 0; i < call.args.size(); ++i) name += (i ? "," : " ") + std::to_string(call.args[i]);
            if (call.device >= 0) name += " @" + std::to_string(call.device);
            names.push_back(name);
        }
        return names;
    }

    // The bytes of every call to one function, in order.
    static std::vector<std::vector<std::uint8_t>> BytesOf(const std::string& function) {
        std::vector<std::vector<std::uint8_t>> all;
        for (const sim::Call& call : bus().Log()) {
            if (call.function == function) all.push_back(call.bytes);
        }
        return all;
    }
};
