// Wend query text: parsed, diagnosed and lowered; a lowered plan must be JSON that names the
// parsed class, and is then run against the small bundle made at start-up.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>

#include "fuzz_support.h"
#include "velmoradb/core/json.h"
#include "velmoradb/core/parser.h"
#include "velmoradb/core/plan.h"

// Reads the fuzz bytes as query text and always returns 0. A std::bad_alloc from any step is
// caught and dropped, so running out of memory on a huge input ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  using namespace velmora::fuzz;
  const std::string& bundle = sample_bundle();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Result<ParsedQuery> parsed = parse_wend_subset(text);
    std::optional<Diagnostic> diagnostic = parse_diagnostic(text);
    // The parser and the diagnostic must agree: text that parses has no diagnostic, and text that
    // does not parse has exactly one.
    require(parsed.is_ok() != diagnostic.has_value(), "a diagnostic exactly when the text does not parse");
    // Lowering is requested even for text that does not parse, so that its error can be compared
    // with the diagnostic below.
    Result<std::string> plan = lower_wend_plan_json(text, std::nullopt);
    if (!parsed.is_ok()) {
      require(!plan.is_ok() && plan.error().message == diagnostic->message,
              "lowering fails with the parse error", diagnostic->message);
      return 0;
    }
    require(!parsed.value().return_items.empty() && !parsed.value().class_name.empty(), "a parse has a class and items");
    if (!plan.is_ok()) return 0;  // names that are not UTF-8 do not serialise
    Result<JsonValue> decoded = parse_json(plan.value(), kMaxPlanDepth);
    require(decoded.is_ok(), "a lowered plan is JSON", plan.value());
    const JsonValue* input = decoded.value().find_last("input");
    const JsonValue* local_name = input != nullptr ? input->find_last("local_name") : nullptr;
    const JsonValue* columns = decoded.value().find_last("columns");
    // A plan with no input object or no local_name fails this check just as a wrong class name
    // does.
    require(local_name != nullptr && local_name->text == parsed.value().class_name, "the plan scans the parsed class",
            plan.value());
    require(columns != nullptr && columns->items.size() == parsed.value().return_items.size(),
            "one plan column per return item", plan.value());
    // A failed run is allowed; only a successful batch stream goes through check_result_stream.
    Result<std::vector<BatchPtr>> batches = run_plan(bundle, plan.value(), std::nullopt);
    if (batches.is_ok()) check_result_stream(batches.value());
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
