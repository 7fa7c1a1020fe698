/*
 * Links small assemblies through a test host, then runs the function code found inside the
 * resulting image to check that slots, dependencies and limits came out right. Each test writes
 * its node programs with ProgramWriter, lays them out, pushes the bytes and links. runNodeFunction
 * then interprets one node's code against a BytecodeEnvironment that the test owns. That
 * environment carries state between runs, so a test can seed a slot after one run and see it in
 * the next.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "support/bytecode_interpreter.h"
#include "support/function_nodes.h"
#include "support/codegen_program_writer.h"
#include "support/link_fixtures.h"

namespace talvex {
namespace {

using fixture::AssemblyLayout;
using fixture::functionNodes;
using fixture::Bytes;
using fixture::LinkResult;
using fixture::TestHost;
using testing::ProgramWriter;
using Words = std::vector<std::uint32_t>;

std::uint32_t fbits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The function a node's tail refers to, run from the laid-out image: slot operands are final slots.
testing::BytecodeRun runNodeFunction(const LinkResult& r, std::uint32_t node, testing::BytecodeEnvironment& env,
                                     std::uint32_t lanes) {
  // The word 4 bytes into the node's record is the byte offset of its code within the whole image.
  const std::uint32_t at = fixture::u32At(r.bytes, r.image.nodes.at(node).offset + 4);
  EXPECT_LT(at, r.bytes.size());
  const std::uint8_t* code = r.bytes.data() + at;
  const std::uint64_t length = testing::bytecodeLength(code, r.bytes.size() - at);
  env.flat = true;
  // resize keeps the values already in range, so slots seeded by a test or stored by an earlier
  // run reach this one. The 16 leading slots are file 0, the arguments.
  env.slots.resize(16 + (std::size_t{1} << r.image.slotBits), 0);
  return testing::runFunctionBytecode(code, length, {}, env, lanes);
}

// An engine number and the option 4 value that is set together with it.
struct EngineCase {
  std::uint32_t engine;
  std::uint64_t option4;
};

TEST(FunctionLink, FunctionBytecodeWithoutRuntimeCode) {
  for (const EngineCase& c : {EngineCase{27, 0x10000}, EngineCase{12, 0x1000}, EngineCase{19, 0x1000}}) {
    SCOPED_TRACE(c.engine);
    TestHost host(true, c.engine);
    host.setOption(4, c.option4);
    ProgramWriter p;
    p.op(kKindAdd, kTypeFloat, {p.inputByUid(kTypeFloat, 77), p.constantF(2.5f)});
    AssemblyLayout layout = functionNodes({p});
    layout.inputs = {{0, 77}};
    layout.inputDefaults = {fbits(4.0f)};
    ASSERT_EQ(host.pushMemory(fixture::writeAssembly(layout)), LinkerStatus_Ok);
    const LinkResult r = fixture::linkHost(host);
    ASSERT_EQ(r.status, LinkerStatus_Ok);
    ASSERT_EQ(r.image.nodeCount, 1u);
    const testing::LinkedInput* input = r.image.input(77);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->readers, Words{0});
    testing::BytecodeEnvironment env;
    env.slots.resize(64, 0);
    // This run grows env.slots to the image's size before the input's slot is written by index;
    // its numeric result is not checked.
    const testing::BytecodeRun first = runNodeFunction(r, 0, env, 1);
    ASSERT_TRUE(first.ok) << first.error;
    // The interpreter gets the input's value from here: 4.0 + 2.5 gives the 6.5 expected below.
    env.slots[input->slot] = fbits(4.0f);
    const testing::BytecodeRun run = runNodeFunction(r, 0, env, 1);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.result, Words{fbits(6.5f)});
  }
}

TEST(FunctionLink, VariablesOrderTheirNodes) {
  TestHost host(true, 27);
  ProgramWriter set;
  set.setVariable(1, kTypeFloat, set.input(kTypeFloat, 1), 0);
  ProgramWriter get;
  get.op(kKindMultiply, kTypeFloat, {get.getVariable(1, kTypeFloat, 0), get.constantF(3.0f)});
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(functionNodes({set, get}))), LinkerStatus_Ok);
  testing::LinkedImageExpectations expect;
  expect.allowExtraDependencies = true;
  const LinkResult r = fixture::linkHost(host, expect);
  ASSERT_EQ(r.status, LinkerStatus_Ok);
  ASSERT_EQ(r.image.nodeCount, 2u);
  // The nodes share nothing but variable 0 of file 1, so this dependency comes from the write and
  // read of that variable.
  EXPECT_EQ(r.image.nodes[1].dependencies, Words{0});
  EXPECT_TRUE(host.lines.empty());
  // The setter's store and the reader's load name one slot, past file 0 and the keyed slots.
  testing::BytecodeEnvironment env;
  // env starts without slots, so this run must come before slots[1], the setter's argument, can be
  // assigned.
  const testing::BytecodeRun stored = runNodeFunction(r, 0, env, 1);
  ASSERT_TRUE(stored.ok) << stored.error;
  env.slots[1] = fbits(7.0f);
  ASSERT_TRUE(runNodeFunction(r, 0, env, 1).ok);
  // Uses the setter's env: the load finds the stored 7.0, and 7.0 * 3.0 is 21.0.
  const testing::BytecodeRun read = runNodeFunction(r, 1, env, 1);
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.result, Words{fbits(21.0f)});
}

TEST(FunctionLink, AFormatLimitFailsTheLinkAndTheHandleGoesOn) {
  TestHost host(true, 27);
  ProgramWriter far;
  // Index 65535 is already over the limit when the function is compiled, before layout adds
  // anything.
  far.getVariable(3, kTypeFloat, 65535);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(functionNodes({far}))), LinkerStatus_Ok);
  EXPECT_EQ(fixture::linkHost(host).status, 11u);
  ASSERT_FALSE(host.lines.empty());
  EXPECT_EQ(host.lines.back(), (fixture::MessageLine{2, "L12293 linked image exceeds a format limit."}));
  // After layout file 3 follows file 0's 16 slots: its last addressable variable is 65535 - 16.
  ProgramWriter past;
  // Fits the compiler's own limit, but 65520 + 16 = 65536 no longer fits a 16-bit slot operand.
  past.getVariable(3, kTypeFloat, 65520);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(functionNodes({past}))), LinkerStatus_Ok);
  EXPECT_EQ(fixture::linkHost(host).status, 11u);
  ProgramWriter near;
  near.getVariable(3, kTypeFloat, 65519);
  ASSERT_EQ(host.pushMemory(fixture::writeAssembly(functionNodes({near}))), LinkerStatus_Ok);
  const LinkResult r = fixture::linkHost(host);
  ASSERT_EQ(r.status, LinkerStatus_Ok);
  testing::BytecodeEnvironment env;
  const testing::BytecodeRun run = runNodeFunction(r, 0, env, 1);
  ASSERT_TRUE(run.ok) << run.error;
  // The first code word holds the final slot in its upper half, 65519 + 16 = 0xFFFF, and the load
  // opcode 5 in its lower half.
  EXPECT_EQ(fixture::u32At(r.bytes, fixture::u32At(r.bytes, r.image.nodes[0].offset + 4)), 0xFFFF0005u);
}

}  // namespace
}  // namespace talvex
