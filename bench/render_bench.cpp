// Rendering and whole-compile figures: a 100000-row loop, 100000 calls of a
// `@define` function (both also over rows laid out as the Python binding
// converts them), a three-level `@extends` chain with 20 blocks, and the
// compiles that share what they bind (5000 `@define`s after a 900 KB
// frontmatter value, a 40 MB variable seen by 200 imported modules).
#include <benchmark/benchmark.h>

#include <memory>
#include <span>
#include <string>

#include "core/lib.h"
#include "core/resolver.h"

namespace {

using kym::Value;
using kym::ValueArray;
using kym::ValueObject;

kym::SharedVars rows_vars(std::size_t count) {
  ValueArray rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ValueObject row;
    row.emplace("name", Value::string("item " + std::to_string(i)));
    row.emplace("price", Value::number(static_cast<double>(i) / 4));
    row.emplace("active", Value::boolean(i % 3 != 0));
    rows.push_back(Value::object(std::move(row)));
  }
  auto vars = std::make_shared<kym::VarOverrides>();
  vars->emplace("rows", Value::array(std::move(rows)));
  return vars;
}

/// The same rows laid out as the binding converts a list of dicts into the
/// call's store: each row's table a copy of the entries of one model (the
/// keys of their shape in byte order, null values) whose values are then
/// set in place, the records of consecutive rows one after another in the
/// store's chunks. `store` must outlive the variables.
kym::SharedVars store_rows_vars(kym::ValueStore& store, std::size_t count) {
  ValueObject model;
  for (const char* key : {"active", "name", "price"}) model.emplace(key, Value::null());
  const std::span<const ValueObject::value_type> keys(model.begin(), model.size());
  ValueArray rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ValueObject& row = store.object_table(keys);
    row.value_at(0) = Value::boolean(i % 3 != 0);
    store.set_string(row.value_at(1), "item " + std::to_string(i));
    row.value_at(2) = Value::number(static_cast<double>(i) / 4);
    rows.push_back(store.object(row));
  }
  auto vars = std::make_shared<kym::VarOverrides>();
  vars->emplace("rows", store.array(std::move(rows)));
  return vars;
}

void compile_entry(benchmark::State& state, const kym::ModuleSources& modules,
                   const kym::SharedVars& vars) {
  for (auto _ : state) {
    kym::Resolver resolver = kym::new_virtual_resolver(modules);
    std::vector<std::string> warnings;
    auto output = kym::compile_module_at_key(resolver, "main.kym", vars, {}, warnings);
    if (!output) state.SkipWithError(kym::core_error_message(output.error()).c_str());
    benchmark::DoNotOptimize(output);
  }
}

const kym::ModuleSources kRowLoop = {{"main.kym",
                                      "@for row in rows:\n"
                                      "@if row.active:\n- {{ row.name }}: {{ row.price }}\n"
                                      "@else:\n- {{ row.name }} (inactive)\n@end\n"
                                      "@end\n"}};
const kym::ModuleSources kDefineCalls = {
    {"main.kym",
     "@define line(name, price):\n{{ name }} costs {{ price }}\n@end\n"
     "@for row in rows:\n{{ line(row.name, row.price) }}\n@end\n"}};

void BM_LoopOf100000Rows(benchmark::State& state) {
  compile_entry(state, kRowLoop, rows_vars(100000));
}

void BM_100000DefineCalls(benchmark::State& state) {
  compile_entry(state, kDefineCalls, rows_vars(100000));
}

void BM_LoopOf100000ConvertedRows(benchmark::State& state) {
  kym::ValueStore store;
  compile_entry(state, kRowLoop, store_rows_vars(store, 100000));
}

void BM_100000DefineCallsOverConvertedRows(benchmark::State& state) {
  kym::ValueStore store;
  compile_entry(state, kDefineCalls, store_rows_vars(store, 100000));
}

void BM_ThreeLevelChainWith20Blocks(benchmark::State& state) {
  std::string root = "---\ntitle: Root\n---\n# {{ title }}\n";
  std::string middle = "---\nsection: Middle\n---\n@extends \"./root.kym\"\n";
  std::string child = "---\ntitle: Child\n---\n@extends \"./middle.kym\"\n";
  for (int i = 0; i < 20; ++i) {
    const std::string name = "b" + std::to_string(i);
    root += "@block " + name + ":\nroot " + name + "\n@end\n";
    if (i % 2 == 0) middle += "@block " + name + ":\n{{ section }} " + name + "\n@end\n";
    if (i % 3 == 0) child += "@block " + name + ":\n{{ title }} " + name + "\n@end\n";
  }
  const kym::ModuleSources modules = {
      {"root.kym", root}, {"middle.kym", middle}, {"main.kym", child}};
  compile_entry(state, modules, std::make_shared<kym::VarOverrides>());
}

void BM_5000DefinesAfterA900KBValue(benchmark::State& state) {
  std::string source = "---\nv: \"" + std::string(900000, 'v') + "\"\n---\n";
  for (int i = 0; i < 5000; ++i) source += "@define f" + std::to_string(i) + "():\n{{ v }}\n@end\n";
  const kym::ModuleSources modules = {{"main.kym", source + "{{ length(f4999()) }}\n"}};
  compile_entry(state, modules, std::make_shared<kym::VarOverrides>());
}

void BM_200ModulesSeeA40MBVariable(benchmark::State& state) {
  kym::ModuleSources modules;
  std::string entry;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "m" + std::to_string(i);
    entry += "@import \"./" + name + ".kym\" as " + name + "\n";
    modules.emplace(name + ".kym", "tiny " + name + "\n");
  }
  modules.emplace("main.kym", entry + "@include m0\n");
  auto vars = std::make_shared<kym::VarOverrides>();
  vars->emplace("s", Value::string(std::string(40000000, 's')));
  compile_entry(state, modules, vars);
}

BENCHMARK(BM_LoopOf100000Rows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_100000DefineCalls)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopOf100000ConvertedRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_100000DefineCallsOverConvertedRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThreeLevelChainWith20Blocks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_5000DefinesAfterA900KBValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_200ModulesSeeA40MBVariable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
