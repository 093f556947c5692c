/*
 * Types, evaluates and prints the expression trees of queries over Arrow record batches. A table
 * maps each function name to how it is computed (an Arrow compute kernel or one of the Evaluator's
 * own loops), its arity, the type a NULL literal argument takes, and how the call prints.
 * expr_type checks a tree against a schema from the bottom up through call_type. evaluate and
 * evaluate_array run an Evaluator that computes the arguments, then dispatches on the function's
 * Impl and checks types again on the runtime types. AND/OR with a right side that can trap, and
 * CASE, evaluate their later parts only on the rows that need them, by filtering the batch and
 * running a nested Evaluator over the same ExecContext.
 */
#include "velmoradb/exec/expression.h"

#include <arrow/array/concatenate.h>
#include <arrow/compute/kernel.h>
#include <arrow/compute/registry.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>

namespace velmora::exec {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using TypePtr = std::shared_ptr<arrow::DataType>;

// How a function is computed: by the Arrow kernel of that name, or by one of ours.
enum class Impl { kArrow, kModulo, kIn, kStartsWith, kEndsWith, kContains, kLength, kPath, kList, kCase };

// What a NULL literal argument (Arrow's null type, which few kernels take) stands for: a
// boolean, a string, or a null of the other arguments' type.
enum class NullAs { kBoolean, kString, kPartner };

// How a call prints in plans: `(a = b)`, `NOT a`, `a IS NULL`, `lower(a)`, `[a, b]`.
enum class Form { kInfix, kPrefix, kPostfix, kCall, kList, kCase };

// One row of the function table. A call to any name not found here is refused by checked_function.
struct FunctionInfo {
  std::string_view name;
  Impl impl;
  const char* arrow_name;  // kArrow only
  NullAs null_as;
  // The printing form used by expr_to_string.
  Form form;
  // display_name trims this for error messages: " IS NULL" prints as "a IS NULL" and is named "IS
  // NULL".
  const char* text;        // the operator or the function name of the language
  int min_args;
  int max_args;            // -1: any number
};

constexpr int kAny = -1;

// Searched by name in order. An entry with kArrow may call an Arrow kernel of a different name
// (lower calls utf8_lower); entries with their own Impl leave arrow_name null.
constexpr FunctionInfo kFunctions[] = {
    {"equal", Impl::kArrow, "equal", NullAs::kPartner, Form::kInfix, "=", 2, 2},
    {"not_equal", Impl::kArrow, "not_equal", NullAs::kPartner, Form::kInfix, "<>", 2, 2},
    {"less", Impl::kArrow, "less", NullAs::kPartner, Form::kInfix, "<", 2, 2},
    {"less_equal", Impl::kArrow, "less_equal", NullAs::kPartner, Form::kInfix, "<=", 2, 2},
    {"greater", Impl::kArrow, "greater", NullAs::kPartner, Form::kInfix, ">", 2, 2},
    {"greater_equal", Impl::kArrow, "greater_equal", NullAs::kPartner, Form::kInfix, ">=", 2, 2},
    {"and_kleene", Impl::kArrow, "and_kleene", NullAs::kBoolean, Form::kInfix, "AND", 2, 2},
    {"or_kleene", Impl::kArrow, "or_kleene", NullAs::kBoolean, Form::kInfix, "OR", 2, 2},
    {"xor", Impl::kArrow, "xor", NullAs::kBoolean, Form::kInfix, "XOR", 2, 2},
    {"invert", Impl::kArrow, "invert", NullAs::kBoolean, Form::kPrefix, "NOT ", 1, 1},
    {"is_null", Impl::kArrow, "is_null", NullAs::kPartner, Form::kPostfix, " IS NULL", 1, 1},
    {"is_valid", Impl::kArrow, "is_valid", NullAs::kPartner, Form::kPostfix, " IS NOT NULL", 1, 1},
    {"add_checked", Impl::kArrow, "add_checked", NullAs::kPartner, Form::kInfix, "+", 2, 2},
    {"subtract_checked", Impl::kArrow, "subtract_checked", NullAs::kPartner, Form::kInfix, "-", 2, 2},
    {"multiply_checked", Impl::kArrow, "multiply_checked", NullAs::kPartner, Form::kInfix, "*", 2, 2},
    {"divide_checked", Impl::kArrow, "divide_checked", NullAs::kPartner, Form::kInfix, "/", 2, 2},
    {"velmora.modulo", Impl::kModulo, nullptr, NullAs::kPartner, Form::kInfix, "%", 2, 2},
    {"negate_checked", Impl::kArrow, "negate_checked", NullAs::kPartner, Form::kPrefix, "-", 1, 1},
    {"abs_checked", Impl::kArrow, "abs_checked", NullAs::kPartner, Form::kCall, "abs", 1, 1},
    {"velmora.in", Impl::kIn, nullptr, NullAs::kPartner, Form::kInfix, "IN", 2, 2},
    {"velmora.starts_with", Impl::kStartsWith, nullptr, NullAs::kString, Form::kInfix, "STARTS WITH", 2, 2},
    {"velmora.ends_with", Impl::kEndsWith, nullptr, NullAs::kString, Form::kInfix, "ENDS WITH", 2, 2},
    {"velmora.contains", Impl::kContains, nullptr, NullAs::kString, Form::kInfix, "CONTAINS", 2, 2},
    {"velmora.lower", Impl::kArrow, "utf8_lower", NullAs::kString, Form::kCall, "lower", 1, 1},
    {"velmora.upper", Impl::kArrow, "utf8_upper", NullAs::kString, Form::kCall, "upper", 1, 1},
    {"coalesce", Impl::kArrow, "coalesce", NullAs::kPartner, Form::kCall, "coalesce", 1, kAny},
    {"velmora.length", Impl::kLength, nullptr, NullAs::kPartner, Form::kCall, "length", 1, 1},
    {"velmora.path", Impl::kPath, nullptr, NullAs::kPartner, Form::kCall, "path", 1, kAny},
    {"velmora.list", Impl::kList, nullptr, NullAs::kPartner, Form::kList, "list", 0, kAny},
    // WHEN, THEN in turn, then the ELSE: always an odd count
    {"velmora.case", Impl::kCase, nullptr, NullAs::kPartner, Form::kCase, "CASE", 3, kAny},
};

// Returns nullptr for an unknown name. checked_function turns that into an error, and
// expr_to_string prints the call as written.
const FunctionInfo* find_function(std::string_view name) {
  for (const FunctionInfo& info : kFunctions) {
    if (info.name == name) return &info;
  }
  return nullptr;
}

// For example, {int64, string} gives "int64, string", used in the argument lists of type errors.
std::string types_text(const std::vector<TypePtr>& types) {
  std::string out;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ", ";
    out += types[i]->ToString();
  }
  return out;
}

// The operator or function as the language writes it, for messages ("NOT", "IS NULL", "+").
std::string display_name(const FunctionInfo& info) {
  std::string_view text = info.text;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

// For example, "function = does not take arguments of types (int64, string)". The types are those
// the caller passes, with NULLs shown as null.
VelmoraError type_error(const FunctionInfo& info, const std::vector<TypePtr>& types) {
  return make_error(code::kQueryType,
                    "function " + display_name(info) + " does not take arguments of types (" + types_text(types) + ")");
}

// An Arrow failure while evaluating: a kernel that does not exist for the types is a type
// error; anything else (overflow, division by zero, a cast out of range) is a runtime error.
VelmoraError call_failure(const FunctionInfo& info, const arrow::Status& status) {
  // Arrow reports a missing kernel as NotImplemented and a bad argument type as TypeError.
  if (status.IsNotImplemented() || status.IsTypeError()) {
    return make_error(code::kQueryType, "function " + display_name(info) + ": " + status.message());
  }
  return arrow_failure(display_name(info).c_str(), status);
}

bool is_null_type(const TypePtr& type) { return type->id() == arrow::Type::NA; }
bool is_string_type(const TypePtr& type) { return type->id() == arrow::Type::STRING; }
// Only the 32-bit-offset list type counts; a large_list is not treated as a list.
bool is_list_type(const TypePtr& type) { return type->id() == arrow::Type::LIST; }

// The types a NULL argument stands for, per argument (nullptr where the argument has a type).
std::vector<TypePtr> null_replacements(const FunctionInfo& info, const std::vector<TypePtr>& types) {
  // Under kPartner the first typed argument decides, e.g. equal(int32, NULL) types the NULL as
  // int32. With no typed argument at all, as in NULL = NULL, int64 is used.
  TypePtr partner;
  switch (info.null_as) {
    case NullAs::kBoolean: partner = arrow::boolean(); break;
    case NullAs::kString: partner = arrow::utf8(); break;
    case NullAs::kPartner:
      for (const TypePtr& type : types) {
        if (!is_null_type(type)) {
          partner = type;
          break;
        }
      }
      if (partner == nullptr) partner = arrow::int64();
      break;
  }
  // Entries stay nullptr for arguments that already have a type, so callers can tell which ones to
  // replace.
  std::vector<TypePtr> out(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (is_null_type(types[i])) out[i] = partner;
  }
  return out;
}

// The argument types as the kernel will see them; for example, (NULL, boolean) for AND becomes
// (boolean, boolean).
std::vector<TypePtr> with_nulls_replaced(const FunctionInfo& info, const std::vector<TypePtr>& types) {
  std::vector<TypePtr> replacements = null_replacements(info, types);
  std::vector<TypePtr> out = types;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (replacements[i] != nullptr) out[i] = replacements[i];
  }
  return out;
}

// The output type of Arrow's kernel `arrow_name` for these argument types, after the implicit
// casts Arrow itself applies (int with float, int32 with int64, ...).
arrow::Result<TypePtr> arrow_output_type(const char* arrow_name, const std::vector<TypePtr>& types) {
  // DispatchBest may rewrite the holders in place to the types Arrow casts the arguments to, and
  // the output type is resolved against those; for example, add_checked(int32, int64) resolves
  // over (int64, int64).
  ARROW_ASSIGN_OR_RAISE(auto function, arrow::compute::GetFunctionRegistry()->GetFunction(arrow_name));
  std::vector<arrow::TypeHolder> holders(types.begin(), types.end());
  ARROW_ASSIGN_OR_RAISE(const arrow::compute::Kernel* kernel, function->DispatchBest(&holders));
  // Resolve takes a kernel context even though no kernel runs here.
  arrow::compute::KernelContext kernel_context(arrow::compute::default_exec_context(), kernel);
  ARROW_ASSIGN_OR_RAISE(arrow::TypeHolder out, kernel->signature->out_type().Resolve(&kernel_context, holders));
  return out.GetSharedPtr();
}

// The type both arguments are brought to by Arrow's arithmetic (for modulo).
arrow::Result<TypePtr> common_numeric(const TypePtr& left, const TypePtr& right) {
  // Nothing is subtracted: the function is asked only for the casts its dispatch applies. After
  // dispatch, holders[0] is the type both sides share; for example, int32 with int64 gives int64.
  auto function = arrow::compute::GetFunctionRegistry()->GetFunction("subtract_checked");
  ARROW_RETURN_NOT_OK(function.status());
  std::vector<arrow::TypeHolder> holders{left, right};
  ARROW_RETURN_NOT_OK((*function)->DispatchBest(&holders).status());
  return holders[0].GetSharedPtr();
}

// The one type the elements of a list literal take (Arrow's rules for coalesce).
arrow::Result<TypePtr> common_element(const std::vector<TypePtr>& types) {
  // NULL elements take whatever type the others share, so a list of only NULLs, or an empty one,
  // has null elements.
  std::vector<TypePtr> typed;
  for (const TypePtr& type : types) {
    if (!is_null_type(type)) typed.push_back(type);
  }
  if (typed.empty()) return arrow::null();
  ARROW_ASSIGN_OR_RAISE(auto function, arrow::compute::GetFunctionRegistry()->GetFunction("coalesce"));
  std::vector<arrow::TypeHolder> holders(typed.begin(), typed.end());
  // coalesce's dispatch brings all typed elements to one type, which is holders[0]. If there is no
  // common type this fails, and callers report it as a type error.
  ARROW_RETURN_NOT_OK(function->DispatchBest(&holders).status());
  return holders[0].GetSharedPtr();
}

bool is_numeric(const TypePtr& type) { return arrow::is_integer(type->id()) || arrow::is_floating(type->id()); }

// `+` of two strings (or a string and NULL) joins them.
bool joins_strings(const FunctionInfo& info, const std::vector<TypePtr>& types) {
  // "ab" + "c" is a join giving "abc", and so is "ab" + NULL; NULL + NULL holds no string, so it
  // stays arithmetic.
  if (std::string_view(info.name) != "add_checked" || types.size() != 2) return false;
  bool text = false;
  for (const TypePtr& type : types) {
    if (is_string_type(type)) {
      text = true;
    } else if (!is_null_type(type)) {
      return false;
    }
  }
  return text;
}

Result<TypePtr> call_type(const FunctionInfo& info, const std::vector<TypePtr>& types) {
  switch (info.impl) {
    case Impl::kArrow: {
      // Checked before Arrow's dispatch, which has no add_checked kernel for strings.
      if (joins_strings(info, types)) return arrow::utf8();
      auto out = arrow_output_type(info.arrow_name, with_nulls_replaced(info, types));
      // The error shows the types as written, not with the NULLs replaced.
      if (!out.ok()) return type_error(info, types);
      return *out;
    }
    case Impl::kModulo: {
      // modulo is computed here, not by Arrow, so its types are checked by hand: both must be
      // numeric once NULLs take the partner's type.
      const std::vector<TypePtr> typed = with_nulls_replaced(info, types);
      if (!is_numeric(typed[0]) || !is_numeric(typed[1])) return type_error(info, types);
      auto common = common_numeric(typed[0], typed[1]);
      if (!common.ok()) return type_error(info, types);
      // The result is one of three wide types. For example, int32 % int8 gives int64, and uint8 %
      // uint32 gives uint64; modulo's loops cover only these three.
      if (arrow::is_floating((*common)->id())) return arrow::float64();
      return arrow::is_unsigned_integer((*common)->id()) ? arrow::uint64() : arrow::int64();
    }
    case Impl::kIn: {
      // A NULL list makes the IN null-valued, but still of boolean type.
      if (is_null_type(types[1])) return arrow::boolean();
      if (!is_list_type(types[1])) return type_error(info, types);
      const TypePtr element = static_cast<const arrow::ListType&>(*types[1]).value_type();
      // A NULL value, or elements of null type (an empty or all-NULL list literal), compares with
      // nothing, so any value type is allowed.
      if (is_null_type(types[0]) || is_null_type(element)) return arrow::boolean();
      // The value must be comparable with the elements by =, as Arrow's equal would dispatch it.
      if (!arrow_output_type("equal", {types[0], element}).ok()) return type_error(info, types);
      return arrow::boolean();
    }
    case Impl::kStartsWith:
    case Impl::kEndsWith:
    case Impl::kContains:
      for (const TypePtr& type : types) {
        if (!is_null_type(type) && !is_string_type(type)) return type_error(info, types);
      }
      return arrow::boolean();
    case Impl::kLength:
      // length takes a string, a list or NULL; any other type is refused here rather than by
      // Arrow.
      if (!is_null_type(types[0]) && !is_string_type(types[0]) && !is_list_type(types[0])) {
        return type_error(info, types);
      }
      return arrow::int64();
    case Impl::kPath:
      for (const TypePtr& type : types) {
        // Each argument is a single uint64 id or a list of uint64 ids; NULL passes too.
        const bool ids = type->id() == arrow::Type::UINT64 ||
                         (is_list_type(type) &&
                          static_cast<const arrow::ListType&>(*type).value_type()->id() == arrow::Type::UINT64);
        if (!ids && !is_null_type(type)) return type_error(info, types);
      }
      return arrow::list(arrow::uint64());
    case Impl::kList: {
      // list() with no arguments gives list<null>.
      auto element = common_element(types);
      if (!element.ok()) return type_error(info, types);
      return arrow::list(*element);
    }
    case Impl::kCase: {
      // The arguments are WHEN, THEN pairs followed by one ELSE, so the count must be odd.
      if (types.size() % 2 == 0) return type_error(info, types);
      std::vector<TypePtr> values;
      for (std::size_t i = 0; i + 1 < types.size(); i += 2) {
        // A NULL condition is allowed; it is never true.
        if (!is_null_type(types[i]) && types[i]->id() != arrow::Type::BOOL) {
          return make_error(code::kQueryType, "CASE: a WHEN condition is of type " + types[i]->ToString() +
                                                  ", not boolean");
        }
        values.push_back(types[i + 1]);
      }
      // The ELSE value joins the THEN values; for example, a THEN of int32 and an ELSE of double
      // have double as their common type.
      values.push_back(types.back());
      auto common = common_element(values);
      if (!common.ok()) {
        return make_error(code::kQueryType, "CASE: its values are of types (" + types_text(values) +
                                                ") that have no common type");
      }
      return *common;
    }
  }
  // Reached only for an Impl value outside the switch.
  return type_error(info, types);
}

// Arity is checked against the table before any argument is typed or run, e.g. "function = takes 2
// arguments, not 3" or "function coalesce takes at least 1 arguments, not 0".
Result<const FunctionInfo*> checked_function(const Expr& expr) {
  const FunctionInfo* info = find_function(expr.function);
  if (info == nullptr) return make_error(code::kQueryType, "unknown function " + quote_name(expr.function));
  const int count = static_cast<int>(expr.args.size());
  if (count < info->min_args || (info->max_args != kAny && count > info->max_args)) {
    return make_error(code::kQueryType, "function " + display_name(*info) + " takes " +
                                            (info->min_args == info->max_args ? std::to_string(info->min_args)
                                             : info->max_args == kAny ? "at least " + std::to_string(info->min_args)
                                                                      : "a different number of") +
                                            " arguments, not " + std::to_string(count));
  }
  return info;
}

// --- evaluation -----------------------------------------------------------------------------

struct Evaluator {
  // State for one evaluation. It borrows the batch and the query context, which must outlive it.
  const arrow::RecordBatch& batch;
  ExecContext& ctx;
  // Built over ctx.pool, so Arrow kernels allocate from the query's pool.
  arrow::compute::ExecContext arrow_ctx;

  Evaluator(const arrow::RecordBatch& batch_in, ExecContext& ctx_in)
      : batch(batch_in), ctx(ctx_in), arrow_ctx(ctx_in.pool) {}

  Result<arrow::Datum> run(const Expr& expr);
  Result<arrow::Datum> run_call(const Expr& expr);
  Result<arrow::Datum> run_arrow(const FunctionInfo& info, std::vector<arrow::Datum> args,
                                 const arrow::compute::FunctionOptions* options = nullptr);
  Result<ArrayPtr> run_own(const FunctionInfo& info, std::vector<arrow::Datum> args, std::int64_t length);
  Result<ArrayPtr> modulo(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length);
  Result<arrow::Datum> in(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length);
  Result<ArrayPtr> in_lists(const FunctionInfo& info, const ArrayPtr& values, const arrow::ListArray& lists);
  Result<arrow::Datum> substring(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length);
  Result<arrow::Datum> length_of(const FunctionInfo& info, const arrow::Datum& arg);
  Result<ArrayPtr> path(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length);
  Result<ArrayPtr> list(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length);

  Result<arrow::Datum> guarded(const FunctionInfo& info, const Expr& expr);
  Result<arrow::Datum> case_when(const FunctionInfo& info, const Expr& expr);
  Result<ArrayPtr> on_rows(const Expr& expr, const ArrayPtr& mask, std::int64_t count, const TypePtr& type,
                           const FunctionInfo& info);

  // A scalar is broadcast to `length` rows from the query's pool; an array is returned as it is,
  // whatever its length.
  Result<ArrayPtr> as_array(const arrow::Datum& datum, std::int64_t length) {
    if (datum.is_array()) return datum.make_array();
    if (datum.is_scalar()) {
      auto array = arrow::MakeArrayFromScalar(*datum.scalar(), length, ctx.pool);
      if (!array.ok()) return arrow_failure("expression", array.status());
      return *array;
    }
    return make_error(code::kQueryRuntime, "expression: unexpected value kind " + datum.ToString());
  }

  // A Safe cast: a value that doesn't fit fails instead of wrapping, and call_failure reports it
  // as a type error or a runtime error.
  Result<arrow::Datum> cast(const FunctionInfo& info, const arrow::Datum& datum, const TypePtr& type) {
    if (datum.type()->Equals(*type)) return datum;
    auto out = arrow::compute::Cast(datum, type, arrow::compute::CastOptions::Safe(), &arrow_ctx);
    if (!out.ok()) return call_failure(info, out.status());
    return *out;
  }
};

Result<arrow::Datum> Evaluator::run(const Expr& expr) {
  switch (expr.kind) {
    case Expr::Kind::kColumn: {
      // The first field of that name; a missing column is an unknown-variable error, not a type
      // error.
      const int index = batch.schema()->GetFieldIndex(expr.column);
      if (index < 0) return make_error(code::kQueryUnknownVariable, "no column " + quote_name(expr.column) + " in the input");
      // large_string columns are narrowed to utf8, the type expr_type gives them, so the kernels
      // see a single string type.
      if (batch.column(index)->type_id() == arrow::Type::LARGE_STRING) {
        auto narrowed = arrow::compute::Cast(*batch.column(index), arrow::utf8(), arrow::compute::CastOptions::Safe(),
                                             &arrow_ctx);
        if (!narrowed.ok()) return arrow_failure("expression", narrowed.status());
        return arrow::Datum(*narrowed);
      }
      return arrow::Datum(batch.column(index));
    }
    case Expr::Kind::kLiteral:
      // A literal holding no scalar stands for NULL, of Arrow's null type.
      if (expr.literal == nullptr) return arrow::Datum(std::make_shared<arrow::NullScalar>());
      return arrow::Datum(expr.literal);
    case Expr::Kind::kCall:
      return run_call(expr);
  }
  return make_error(code::kQueryRuntime, "expression: unknown kind");
}

// Whether evaluating `expr` can fail on the values of some row (arithmetic that traps).
bool can_fail(const Expr& expr) {
  // Columns and literals can't trap. A call traps if its own function does, or any argument below
  // it.
  if (expr.kind != Expr::Kind::kCall) return false;
  // These are the functions that fail on some values: on overflow, or on division or modulo by
  // zero.
  static constexpr std::string_view kTrapping[] = {"add_checked",    "subtract_checked", "multiply_checked",
                                                   "divide_checked", "velmora.modulo",   "negate_checked",
                                                   "abs_checked"};
  for (const std::string_view name : kTrapping) {
    if (expr.function == name) return true;
  }
  for (const ExprPtr& arg : expr.args) {
    if (arg != nullptr && can_fail(*arg)) return true;
  }
  return false;
}

// AND and OR whose right side can fail evaluate it only on the rows the left side leaves open
// (not false for AND, not true for OR), so that `x <> 0 AND 1 / x > 2` never divides by zero.
Result<arrow::Datum> Evaluator::guarded(const FunctionInfo& info, const Expr& expr) {
  // The left side is always evaluated on the whole batch.
  const bool is_and = expr.function == "and_kleene";
  VLM_ASSIGN(arrow::Datum left, run(*expr.args[0]));
  if (left.is_scalar()) {
    const arrow::Scalar& scalar = *left.scalar();
    // A non-null false left decides AND for every row, and a non-null true left decides OR, so the
    // right is never run. A NULL left still runs it.
    if (scalar.is_valid && scalar.type->id() == arrow::Type::BOOL &&
        static_cast<const arrow::BooleanScalar&>(scalar).value != is_and) {
      return left;
    }
    VLM_ASSIGN(arrow::Datum right, run(*expr.args[1]));
    return run_arrow(info, {std::move(left), std::move(right)});
  }
  const ArrayPtr left_array = left.make_array();
  // A non-boolean left is not masked: run_arrow gets both sides and Arrow reports the type error.
  if (left_array->type_id() != arrow::Type::BOOL) {
    VLM_ASSIGN(arrow::Datum right, run(*expr.args[1]));
    return run_arrow(info, {std::move(left), std::move(right)});
  }
  const auto& bools = static_cast<const arrow::BooleanArray&>(*left_array);
  const std::int64_t length = bools.length();
  arrow::BooleanBuilder open_rows(ctx.pool);
  // Reserved up front, so the UnsafeAppend calls below need no checks.
  if (auto status = open_rows.Reserve(length); !status.ok()) return arrow_failure(info.text, status);
  std::int64_t open_count = 0;
  for (std::int64_t row = 0; row < length; ++row) {
    // Open rows are those the left doesn't decide: null, or true for AND, or false for OR. For
    // example, AND over [true, false, null] leaves rows 0 and 2 open, a count of 2.
    const bool open = bools.IsNull(row) || bools.Value(row) == is_and;
    open_rows.UnsafeAppend(open);
    open_count += open ? 1 : 0;
  }
  // With every row open, no filtering is needed.
  if (open_count == length) {
    VLM_ASSIGN(arrow::Datum right, run(*expr.args[1]));
    return run_arrow(info, {std::move(left), std::move(right)});
  }
  // A default-built BooleanScalar is null.
  const arrow::Datum no_value(std::make_shared<arrow::BooleanScalar>());
  // With no open row, every left value already decides (false AND NULL is false, true OR NULL is
  // true), so the right side is replaced by NULL.
  if (open_count == 0) return run_arrow(info, {std::move(left), no_value});
  ArrayPtr mask;
  if (auto status = open_rows.Finish(&mask); !status.ok()) return arrow_failure(info.text, status);
  // Only the open rows are kept, so the right side's column references resolve to them in the
  // nested Evaluator.
  auto open_batch =
      arrow::compute::Filter(arrow::Datum(batch), mask, arrow::compute::FilterOptions::Defaults(), &arrow_ctx);
  if (!open_batch.ok()) return arrow_failure(info.text, open_batch.status());
  const std::shared_ptr<arrow::RecordBatch> rows = open_batch->record_batch();
  Evaluator inner(*rows, ctx);
  VLM_ASSIGN(arrow::Datum right_open, inner.run(*expr.args[1]));
  if (right_open.type()->id() != arrow::Type::BOOL) return run_arrow(info, {std::move(left), no_value});
  // A scalar right value, such as a literal, is broadcast to the number of open rows.
  VLM_ASSIGN(ArrayPtr right_values, inner.as_array(right_open, rows->num_rows()));
  auto nulls = arrow::MakeArrayOfNull(arrow::boolean(), length, ctx.pool);
  if (!nulls.ok()) return arrow_failure(info.text, nulls.status());
  // The right's values go back to the open rows in order, and closed rows stay null for the left
  // to decide. For example, right [false, true] on rows 0 and 2 gives [false, null, true], and AND
  // then gives [false, false, null].
  auto right = arrow::compute::ReplaceWithMask(*nulls, mask, right_values, &arrow_ctx);
  if (!right.ok()) return arrow_failure(info.text, right.status());
  return run_arrow(info, {std::move(left), *right});
}

// `expr` over the rows of `mask` (`count` of them; nullptr: every row), cast to `type`, laid
// out over the whole batch with nulls elsewhere. Rows outside the mask are never evaluated.
Result<ArrayPtr> Evaluator::on_rows(const Expr& expr, const ArrayPtr& mask, std::int64_t count, const TypePtr& type,
                                    const FunctionInfo& info) {
  const std::int64_t length = batch.num_rows();
  // Brings a value to `type` over `rows` rows. A null-typed value, such as a NULL literal, becomes
  // typed nulls directly instead of being cast.
  auto fit = [&](const arrow::Datum& value, std::int64_t rows) -> Result<ArrayPtr> {
    VLM_ASSIGN(ArrayPtr array, as_array(value, rows));
    if (is_null_type(array->type()) && !is_null_type(type)) {
      auto nulls = arrow::MakeArrayOfNull(type, rows, ctx.pool);
      if (!nulls.ok()) return arrow_failure(info.text, nulls.status());
      return *nulls;
    }
    VLM_ASSIGN(arrow::Datum cast_value, cast(info, array, type));
    return cast_value.make_array();
  };
  // When every row is taken, the expression is evaluated on the batch itself, with no filter.
  if (mask == nullptr || count == length) {
    VLM_ASSIGN(arrow::Datum value, run(expr));
    return fit(value, length);
  }
  auto nulls = arrow::MakeArrayOfNull(type, length, ctx.pool);
  if (!nulls.ok()) return arrow_failure(info.text, nulls.status());
  // When no row is taken, the expression is not evaluated at all and only nulls come out.
  if (count == 0) return *nulls;
  auto chosen = arrow::compute::Filter(arrow::Datum(batch), mask, arrow::compute::FilterOptions::Defaults(), &arrow_ctx);
  if (!chosen.ok()) return arrow_failure(info.text, chosen.status());
  const std::shared_ptr<arrow::RecordBatch> rows = chosen->record_batch();
  // The nested Evaluator sees only the chosen rows, so an expression that would trap on the other
  // rows never runs on them.
  Evaluator inner(*rows, ctx);
  VLM_ASSIGN(arrow::Datum value, inner.run(expr));
  VLM_ASSIGN(ArrayPtr values, inner.as_array(value, rows->num_rows()));
  if (is_null_type(values->type()) && !is_null_type(type)) return *nulls;
  VLM_ASSIGN(arrow::Datum cast_values, cast(info, values, type));
  // cast_values has exactly `count` rows, one per true entry of mask, and fills those positions in
  // order.
  auto placed = arrow::compute::ReplaceWithMask(*nulls, mask, cast_values, &arrow_ctx);
  if (!placed.ok()) return arrow_failure(info.text, placed.status());
  return placed->make_array();
}

// CASE evaluates in order and stops at the first true condition: each condition runs only on
// the rows no earlier one took, and each value only on the rows its condition took, so that
// `CASE WHEN x = 0 THEN 0 ELSE 1 / x END` never divides by zero. A null condition is not true.
Result<arrow::Datum> Evaluator::case_when(const FunctionInfo& info, const Expr& expr) {
  // The CASE type comes from the whole expression against this batch's schema, and every branch is
  // cast to it.
  VLM_ASSIGN(TypePtr type, expr_type(expr, *batch.schema()));
  const std::int64_t length = batch.num_rows();
  // If every branch is NULL, the result is a single NULL scalar and nothing is evaluated.
  if (is_null_type(type)) return arrow::Datum(std::make_shared<arrow::NullScalar>());
  auto all_true = arrow::MakeArrayFromScalar(arrow::BooleanScalar(true), length, ctx.pool);
  if (!all_true.ok()) return arrow_failure(info.text, all_true.status());
  ArrayPtr open = *all_true;  // rows no condition has taken yet
  std::int64_t open_count = length;
  auto nulls = arrow::MakeArrayOfNull(type, length, ctx.pool);
  if (!nulls.ok()) return arrow_failure(info.text, nulls.status());
  ArrayPtr result = *nulls;
  auto count_true = [](const arrow::BooleanArray& bools) { return bools.true_count(); };
  // The pairs run in order, and the loop stops early once no row is open, leaving later conditions
  // unevaluated. For example, in CASE WHEN x = 0 THEN 0 ELSE 4 / x END over x = [0, 2, null], the
  // condition [true, false, null] takes row 0 only, so 4 / x runs on rows 1 and 2 and the result
  // is [0, 2, null].
  for (std::size_t i = 0; i + 1 < expr.args.size() && open_count > 0; i += 2) {
    // Each condition is evaluated only on the open rows and cast to boolean, with null elsewhere.
    VLM_ASSIGN(ArrayPtr condition, on_rows(*expr.args[i], open, open_count, arrow::boolean(), info));
    // Taken: open, and the condition true (not false, not null).
    auto known = arrow::compute::CallFunction(
        "coalesce", std::vector<arrow::Datum>{condition, arrow::Datum(std::make_shared<arrow::BooleanScalar>(false))},
        &arrow_ctx);
    if (!known.ok()) return arrow_failure(info.text, known.status());
    // Plain "and" is enough here: open has no nulls, and coalesce has removed them from the
    // condition.
    auto taken = arrow::compute::CallFunction("and", std::vector<arrow::Datum>{open, *known}, &arrow_ctx);
    if (!taken.ok()) return arrow_failure(info.text, taken.status());
    const ArrayPtr taken_rows = taken->make_array();
    // true_count counts only entries that are set and non-null.
    const std::int64_t taken_count = count_true(static_cast<const arrow::BooleanArray&>(*taken_rows));
    if (taken_count > 0) {
      // Each value is evaluated only on the rows its condition took.
      VLM_ASSIGN(ArrayPtr values, on_rows(*expr.args[i + 1], taken_rows, taken_count, type, info));
      // values is null outside taken_rows, so if_else keeps the earlier result there.
      auto merged =
          arrow::compute::CallFunction("if_else", std::vector<arrow::Datum>{taken_rows, values, result}, &arrow_ctx);
      if (!merged.ok()) return arrow_failure(info.text, merged.status());
      result = merged->make_array();
      auto still_open =
          arrow::compute::CallFunction("and_not", std::vector<arrow::Datum>{open, taken_rows}, &arrow_ctx);
      if (!still_open.ok()) return arrow_failure(info.text, still_open.status());
      open = still_open->make_array();
      open_count -= taken_count;
    }
  }
  // Rows no condition took get the ELSE value; if none are left, the ELSE is never evaluated.
  if (open_count > 0) {
    VLM_ASSIGN(ArrayPtr otherwise, on_rows(*expr.args.back(), open, open_count, type, info));
    auto merged = arrow::compute::CallFunction("if_else", std::vector<arrow::Datum>{open, otherwise, result}, &arrow_ctx);
    if (!merged.ok()) return arrow_failure(info.text, merged.status());
    result = merged->make_array();
  }
  return arrow::Datum(result);
}

Result<arrow::Datum> Evaluator::run_call(const Expr& expr) {
  // The function and its arity are checked first, on every evaluation.
  VLM_ASSIGN(const FunctionInfo* info, checked_function(expr));
  // CASE and guarded AND/OR return before the arguments are evaluated, since they evaluate parts
  // of them only on some rows.
  if (info->impl == Impl::kCase) return case_when(*info, expr);
  if ((expr.function == "and_kleene" || expr.function == "or_kleene") && expr.args.size() == 2 &&
      can_fail(*expr.args[1])) {
    return guarded(*info, expr);
  }
  std::vector<arrow::Datum> args;
  args.reserve(expr.args.size());
  bool all_scalar = true;
  for (const ExprPtr& arg : expr.args) {
    VLM_ASSIGN(arrow::Datum value, run(*arg));
    // all_scalar stays true only if every argument came out as a scalar, as in a call of literals
    // only.
    all_scalar = all_scalar && value.is_scalar();
    args.push_back(std::move(value));
  }
  switch (info->impl) {
    case Impl::kArrow: return run_arrow(*info, std::move(args));
    // IN and the substring tests make scalars themselves when both arguments are scalars, so they
    // get a length of 1 then.
    case Impl::kIn: return in(*info, args, all_scalar ? 1 : batch.num_rows());
    case Impl::kStartsWith:
    case Impl::kEndsWith:
    case Impl::kContains: return substring(*info, args, all_scalar ? 1 : batch.num_rows());
    // length keeps its argument's shape: a scalar in gives a scalar out.
    case Impl::kLength: return length_of(*info, args[0]);
    default: break;
  }
  // Our own kernels work on arrays; literal-only calls run over one row and give a scalar.
  const std::int64_t length = all_scalar ? 1 : batch.num_rows();
  VLM_ASSIGN(ArrayPtr out, run_own(*info, std::move(args), length));
  if (!all_scalar) return arrow::Datum(out);
  // The single row of a literal-only call becomes its scalar result.
  auto scalar = out->GetScalar(0);
  if (!scalar.ok()) return arrow_failure(info->text, scalar.status());
  return arrow::Datum(*scalar);
}

Result<arrow::Datum> Evaluator::run_arrow(const FunctionInfo& info, std::vector<arrow::Datum> args,
                                          const arrow::compute::FunctionOptions* options) {
  std::vector<TypePtr> types;
  for (const arrow::Datum& arg : args) types.push_back(arg.type());
  // String + is a join with an empty separator. NULL arguments are cast to utf8 first, so the
  // kernel sees strings only.
  if (joins_strings(info, types)) {
    for (arrow::Datum& arg : args) {
      if (!is_null_type(arg.type())) continue;
      VLM_ASSIGN(arrow::Datum text, cast(info, arg, arrow::utf8()));
      arg = std::move(text);
    }
    args.emplace_back(std::make_shared<arrow::StringScalar>(""));  // the separator
    // Arrow's element-wise join takes its separator as the last argument.
    auto joined = arrow::compute::CallFunction("binary_join_element_wise", args, nullptr, &arrow_ctx);
    if (!joined.ok()) return call_failure(info, joined.status());
    return *joined;
  }
  // NULL literals become nulls of the type that their partner or the function fixes, as scalars or
  // as arrays of the same length.
  const std::vector<TypePtr> replacements = null_replacements(info, types);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (replacements[i] == nullptr) continue;
    if (args[i].is_scalar()) {
      args[i] = arrow::MakeNullScalar(replacements[i]);
    } else {
      // A null-typed array argument becomes an array of nulls of the replacement type, with the
      // same length.
      auto nulls = arrow::MakeArrayOfNull(replacements[i], args[i].length(), ctx.pool);
      if (!nulls.ok()) return arrow_failure(info.text, nulls.status());
      args[i] = *nulls;
    }
  }
  // Integers meeting floats become doubles here: Arrow's own implicit cast refuses integers
  // beyond 2^53, where the language rounds them as any float arithmetic would.
  // The float type is the widest among the arguments, as Arrow's own choice would be.
  TypePtr floating;
  for (const arrow::Datum& arg : args) {
    const arrow::Type::type id = arg.type()->id();
    // double wins over any other float; otherwise the first float argument is used. For example,
    // (float32, double) gives double, and (int64, float32) gives float32.
    if (id == arrow::Type::DOUBLE || (arrow::is_floating(id) && floating == nullptr)) floating = arg.type();
  }
  // Only kPartner functions, among them the comparisons and arithmetic, are widened; boolean and
  // string functions are left as they are.
  if (floating != nullptr && info.null_as == NullAs::kPartner) {
    // Unsafe, so that a large integer is rounded to the nearest float instead of being refused.
    arrow::compute::CastOptions rounding = arrow::compute::CastOptions::Unsafe(floating);
    for (arrow::Datum& arg : args) {
      if (!arrow::is_integer(arg.type()->id())) continue;
      auto widened = arrow::compute::Cast(arg, rounding, &arrow_ctx);
      if (!widened.ok()) return call_failure(info, widened.status());
      arg = *widened;
    }
  }
  // Float division follows IEEE arithmetic (x / 0.0 is an infinity or NaN, as float overflow is
  // an infinity); integer division by zero stays an error.
  const char* arrow_name = info.arrow_name;
  // With a float among the arguments, every integer has already been cast, so the division is all
  // float: 1 / 0.0 gives an infinity instead of an error.
  if (floating != nullptr && std::string_view(arrow_name) == "divide_checked") arrow_name = "divide";
  auto out = arrow::compute::CallFunction(arrow_name, args, options, &arrow_ctx);
  if (!out.ok()) return call_failure(info, out.status());
  return *out;
}

// Only modulo, path and list reach this switch; IN, the substring tests and length are handled in
// run_call before it.
Result<ArrayPtr> Evaluator::run_own(const FunctionInfo& info, std::vector<arrow::Datum> args, std::int64_t length) {
  switch (info.impl) {
    case Impl::kModulo: return modulo(info, args, length);
    case Impl::kPath: return path(info, args, length);
    case Impl::kList: return list(info, args, length);
    default: break;
  }
  return make_error(code::kQueryRuntime, "expression: no kernel for " + std::string(info.name));
}

VelmoraError division_by_zero(const FunctionInfo& info) {
  return make_error(code::kQueryRuntime, display_name(info) + ": division by zero");
}

// Both arrays must be of ArrowType and the same length. A null on either side gives null, and the
// first error from op ends the whole loop.
template <typename ArrowType, typename Op>
Result<ArrayPtr> binary_loop(const arrow::Array& left_in, const arrow::Array& right_in, arrow::MemoryPool* pool,
                             Op op) {
  using ArrayType = typename arrow::TypeTraits<ArrowType>::ArrayType;
  using BuilderType = typename arrow::TypeTraits<ArrowType>::BuilderType;
  const auto& left = static_cast<const ArrayType&>(left_in);
  const auto& right = static_cast<const ArrayType&>(right_in);
  BuilderType builder(pool);
  // Errors are labelled "%" because this loop serves only modulo.
  if (auto status = builder.Reserve(left.length()); !status.ok()) return arrow_failure("%", status);
  for (std::int64_t i = 0; i < left.length(); ++i) {
    if (left.IsNull(i) || right.IsNull(i)) {
      builder.UnsafeAppendNull();
      continue;
    }
    VLM_ASSIGN(auto value, op(left.Value(i), right.Value(i)));
    builder.UnsafeAppend(value);
  }
  ArrayPtr out;
  if (auto status = builder.Finish(&out); !status.ok()) return arrow_failure("%", status);
  return out;
}

Result<ArrayPtr> Evaluator::modulo(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length) {
  std::vector<TypePtr> types{args[0].type(), args[1].type()};
  // The result type is worked out again from the runtime types; for example, int32 % int32 gives
  // int64.
  VLM_ASSIGN(TypePtr type, call_type(info, types));
  // Scalars are broadcast to `length`, so a literal-only call runs over one row.
  VLM_ASSIGN(ArrayPtr left_raw, as_array(args[0], length));
  VLM_ASSIGN(ArrayPtr right_raw, as_array(args[1], length));
  // cast does nothing when a side is already of the result type.
  VLM_ASSIGN(arrow::Datum left, cast(info, left_raw, type));
  VLM_ASSIGN(arrow::Datum right, cast(info, right_raw, type));
  const ArrayPtr l = left.make_array();
  const ArrayPtr r = right.make_array();
  switch (type->id()) {
    // fmod keeps the dividend's sign; for example, -7.5 % 2 is -1.5.
    case arrow::Type::DOUBLE:
      // IEEE: x % 0.0 is NaN, as x / 0.0 is an infinity or NaN.
      return binary_loop<arrow::DoubleType>(*l, *r, ctx.pool,
                                            [](double a, double b) -> Result<double> { return std::fmod(a, b); });
    case arrow::Type::UINT64:
      return binary_loop<arrow::UInt64Type>(*l, *r, ctx.pool, [&](std::uint64_t a, std::uint64_t b) -> Result<std::uint64_t> {
        if (b == 0) return division_by_zero(info);
        // An unsigned remainder, where only a zero divisor fails.
        return a % b;
      });
    default:
      // The remainder takes the dividend's sign (C++'s %); MIN % -1 is 0, not a trap.
      return binary_loop<arrow::Int64Type>(*l, *r, ctx.pool, [&](std::int64_t a, std::int64_t b) -> Result<std::int64_t> {
        if (b == 0) return division_by_zero(info);
        // Every a % -1 is exactly 0, so this shortcut is exact for all a.
        if (b == -1) return std::int64_t{0};
        return a % b;
      });
  }
}

// The result of a NULL-valued IN or substring test: a null boolean scalar when the call is scalar,
// otherwise an array of nulls.
Result<arrow::Datum> all_null_boolean(std::int64_t length, bool scalar, arrow::MemoryPool* pool) {
  if (scalar) return arrow::Datum(arrow::MakeNullScalar(arrow::boolean()));
  auto nulls = arrow::MakeArrayOfNull(arrow::boolean(), length, pool);
  if (!nulls.ok()) return arrow_failure("expression", nulls.status());
  return arrow::Datum(*nulls);
}

// Turns a one-row result back into a scalar for literal-only calls.
Result<arrow::Datum> scalar_result(const FunctionInfo& info, const ArrayPtr& array, bool scalar) {
  if (!scalar) return arrow::Datum(array);
  auto value = array->GetScalar(0);
  if (!value.ok()) return arrow_failure(info.text, value.status());
  return arrow::Datum(*value);
}

Result<arrow::Datum> Evaluator::in(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length) {
  std::vector<TypePtr> types{args[0].type(), args[1].type()};
  // call_type runs again on the runtime types, so an IN of incompatible types fails here even when
  // expr_type was never called.
  VLM_TRY(call_type(info, types).status());
  const bool scalar = args[0].is_scalar() && args[1].is_scalar();
  // A NULL value type or a NULL list type makes every row null.
  if (is_null_type(types[0]) || is_null_type(types[1])) return all_null_boolean(length, scalar, ctx.pool);
  if (args[1].is_scalar()) {
    const auto& list_scalar = static_cast<const arrow::ListScalar&>(*args[1].scalar());
    // A literal list that is itself NULL gives null for every row.
    if (!list_scalar.is_valid) return all_null_boolean(length, scalar, ctx.pool);
    // A literal list: Arrow's set lookup, whose INCONCLUSIVE mode is SQL's (and ours) three-valued IN.
    // Floats are compared as = compares them (-0.0 equal to 0.0, NaN to nothing), which a hash
    // of their bits does not.
    if (!is_null_type(list_scalar.value->type()) && !arrow::is_floating(types[0]->id()) &&
        !arrow::is_floating(list_scalar.value->type_id())) {
      // The list literal is cast to the value's type so the set lookup compares like with like. If
      // the cast fails, the per-row path below compares with = instead.
      auto value_set = arrow::compute::Cast(list_scalar.value, types[0], arrow::compute::CastOptions::Safe(), &arrow_ctx);
      if (value_set.ok()) {
        arrow::compute::SetLookupOptions options(*value_set, arrow::compute::SetLookupOptions::INCONCLUSIVE);
        // Only the value column is passed as an argument; the set travels in the options.
        auto out = arrow::compute::CallFunction("is_in", {args[0]}, &options, &arrow_ctx);
        if (!out.ok()) return call_failure(info, out.status());
        return *out;
      }
    }
  }
  // The per-row path: a scalar list is repeated for every row and compared with = element by
  // element.
  VLM_ASSIGN(ArrayPtr values, as_array(args[0], length));
  VLM_ASSIGN(ArrayPtr lists, as_array(args[1], length));
  VLM_ASSIGN(ArrayPtr out, in_lists(info, values, static_cast<const arrow::ListArray&>(*lists)));
  return scalar_result(info, out, scalar);
}

// IN over a list per row: every element is compared with its row's value in one vectorised
// `equal` (the value repeated once per element), then each row's comparisons are folded.
Result<ArrayPtr> Evaluator::in_lists(const FunctionInfo& info, const ArrayPtr& values, const arrow::ListArray& lists) {
  // For example, with values [1, 5] and lists [[1, 2], [3, null]], the parents are [0, 0, 1, 1]
  // and the repeated values [1, 1, 5, 5]. Comparing with = against [1, 2, 3, null] gives [true,
  // false, false, null]. So row 0 is true, and row 1, found nowhere but with one unknown
  // comparison, is null.
  const std::int64_t rows = lists.length();
  // The list array may start at a nonzero offset, so its elements run from value_offset(0) to
  // value_offset(rows), and element indices below are shifted by first.
  const std::int32_t first = rows > 0 ? lists.value_offset(0) : 0;
  const std::int32_t last = rows > 0 ? lists.value_offset(rows) : 0;
  arrow::Int64Builder parents(ctx.pool);
  if (auto status = parents.Reserve(last - first); !status.ok()) return arrow_failure(info.text, status);
  for (std::int64_t row = 0; row < rows; ++row) {
    for (std::int32_t j = lists.value_offset(row); j < lists.value_offset(row + 1); ++j) parents.UnsafeAppend(row);
  }
  ArrayPtr parent_indices;
  if (auto status = parents.Finish(&parent_indices); !status.ok()) return arrow_failure(info.text, status);
  // The row indices are in range by construction, so the bounds check is skipped.
  auto repeated = arrow::compute::Take(values, parent_indices, arrow::compute::TakeOptions::NoBoundsCheck(), &arrow_ctx);
  if (!repeated.ok()) return arrow_failure(info.text, repeated.status());
  const ArrayPtr elements = lists.values()->Slice(first, last - first);
  // Compared through run_arrow, so integers meeting floats widen as they do for =; the text names
  // IN in errors.
  static constexpr FunctionInfo kEqual{"equal", Impl::kArrow, "equal", NullAs::kPartner, Form::kInfix, "IN", 2, 2};
  VLM_ASSIGN(arrow::Datum equal_datum, run_arrow(kEqual, {*repeated, elements}));
  const ArrayPtr equal_array = equal_datum.make_array();
  const auto& equal = static_cast<const arrow::BooleanArray&>(*equal_array);

  arrow::BooleanBuilder builder(ctx.pool);
  if (auto status = builder.Reserve(rows); !status.ok()) return arrow_failure(info.text, status);
  for (std::int64_t row = 0; row < rows; ++row) {
    // A null value or a null list gives null. An empty list gives false, since nothing is found
    // and nothing is unknown.
    if (values->IsNull(row) || lists.IsNull(row)) {
      builder.UnsafeAppendNull();
      continue;
    }
    bool found = false;
    bool unknown = false;
    // j is counted from first, matching the sliced elements and the equal array.
    for (std::int32_t j = lists.value_offset(row) - first; j < lists.value_offset(row + 1) - first; ++j) {
      if (equal.IsNull(j)) {
        unknown = true;
      } else if (equal.Value(j)) {
        found = true;
        break;
      }
    }
    if (!found && unknown) {
      builder.UnsafeAppendNull();
    } else {
      builder.UnsafeAppend(found);
    }
  }
  ArrayPtr out;
  if (auto status = builder.Finish(&out); !status.ok()) return arrow_failure(info.text, status);
  return out;
}

Result<arrow::Datum> Evaluator::substring(const FunctionInfo& info, const std::vector<arrow::Datum>& args,
                                          std::int64_t length) {
  std::vector<TypePtr> types{args[0].type(), args[1].type()};
  VLM_TRY(call_type(info, types).status());
  // The result is a scalar only when both the text and the pattern are.
  const bool scalar = args[0].is_scalar() && args[1].is_scalar();
  if (is_null_type(types[0]) || is_null_type(types[1])) return all_null_boolean(length, scalar, ctx.pool);
  if (args[1].is_scalar()) {
    const auto& pattern = static_cast<const arrow::StringScalar&>(*args[1].scalar());
    if (!pattern.is_valid) return all_null_boolean(length, scalar, ctx.pool);
    // With one pattern for all rows, Arrow's kernels do the matching over the whole column.
    arrow::compute::MatchSubstringOptions options(std::string(pattern.view()));
    // CONTAINS uses match_substring, a search for the literal pattern with these options.
    const char* kernel = info.impl == Impl::kStartsWith ? "starts_with"
                         : info.impl == Impl::kEndsWith ? "ends_with"
                                                         : "match_substring";
    auto out = arrow::compute::CallFunction(kernel, {args[0]}, &options, &arrow_ctx);
    if (!out.ok()) return call_failure(info, out.status());
    return *out;
  }
  // A pattern per row: no Arrow kernel takes one, so compare the views directly.
  VLM_ASSIGN(ArrayPtr text_array, as_array(args[0], length));
  // Scalars are broadcast to `length`, so the text and the pattern can be read row by row.
  VLM_ASSIGN(ArrayPtr pattern_array, as_array(args[1], length));
  const auto& text = static_cast<const arrow::StringArray&>(*text_array);
  const auto& pattern = static_cast<const arrow::StringArray&>(*pattern_array);
  arrow::BooleanBuilder builder(ctx.pool);
  if (auto status = builder.Reserve(length); !status.ok()) return arrow_failure(info.text, status);
  for (std::int64_t i = 0; i < length; ++i) {
    if (text.IsNull(i) || pattern.IsNull(i)) {
      builder.UnsafeAppendNull();
      continue;
    }
    const std::string_view t = text.GetView(i);
    const std::string_view p = pattern.GetView(i);
    bool match = false;
    switch (info.impl) {
      // substr stops at the end of t, so a pattern longer than the text never matches.
      case Impl::kStartsWith: match = t.substr(0, p.size()) == p; break;
      // The size check comes first, so t.size() - p.size() never wraps.
      case Impl::kEndsWith: match = t.size() >= p.size() && t.substr(t.size() - p.size()) == p; break;
      // For CONTAINS, an empty pattern is found in any text, even an empty one.
      default: match = t.find(p) != std::string_view::npos; break;
    }
    builder.UnsafeAppend(match);
  }
  ArrayPtr out;
  if (auto status = builder.Finish(&out); !status.ok()) return arrow_failure(info.text, status);
  return arrow::Datum(out);
}

Result<arrow::Datum> Evaluator::length_of(const FunctionInfo& info, const arrow::Datum& arg) {
  const TypePtr type = arg.type();
  // call_type runs on the runtime type. A null-typed argument gives int64 nulls without calling a
  // kernel.
  VLM_TRY(call_type(info, {type}).status());
  if (is_null_type(type)) {
    if (arg.is_scalar()) return arrow::Datum(arrow::MakeNullScalar(arrow::int64()));
    auto nulls = arrow::MakeArrayOfNull(arrow::int64(), arg.length(), ctx.pool);
    if (!nulls.ok()) return arrow_failure(info.text, nulls.status());
    return arrow::Datum(*nulls);
  }
  // Characters of a string (utf8_length counts code points), elements of a list.
  const char* kernel = is_string_type(type) ? "utf8_length" : "list_value_length";
  auto counted = arrow::compute::CallFunction(kernel, {arg}, nullptr, &arrow_ctx);
  if (!counted.ok()) return call_failure(info, counted.status());
  // The kernel's counts are cast to int64, the type call_type gives length; the cast is skipped if
  // they already are int64.
  return cast(info, *counted, arrow::int64());
}

// Joins, per row, the ids of its arguments in order: a uint64 adds one id and a list adds its ids,
// so path(1, [2, 3], 4) gives [1, 2, 3, 4]. Any null argument makes that row's path null.
Result<ArrayPtr> Evaluator::path(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length) {
  std::vector<TypePtr> types;
  for (const arrow::Datum& arg : args) types.push_back(arg.type());
  VLM_TRY(call_type(info, types).status());
  std::vector<ArrayPtr> arrays;
  for (const arrow::Datum& arg : args) {
    VLM_ASSIGN(ArrayPtr array, as_array(arg, length));
    arrays.push_back(std::move(array));
  }
  // The value builder is shared with the list builder, so appending to it fills the list that
  // builder.Append() has just opened.
  auto values = std::make_shared<arrow::UInt64Builder>(ctx.pool);
  arrow::ListBuilder builder(ctx.pool, values);
  for (std::int64_t row = 0; row < length; ++row) {
    bool valid = true;
    // A row is valid only if every argument is non-null at that row.
    for (const ArrayPtr& array : arrays) valid = valid && !array->IsNull(row);
    arrow::Status status;
    if (!valid) {
      status = builder.AppendNull();
    } else {
      status = builder.Append();
      // Stops at the first failed append; the error is returned right after the loop.
      for (std::size_t k = 0; k < arrays.size() && status.ok(); ++k) {
        const arrow::Array& array = *arrays[k];
        if (array.type_id() == arrow::Type::UINT64) {
          status = values->Append(static_cast<const arrow::UInt64Array&>(array).Value(row));
          continue;
        }
        const auto& list = static_cast<const arrow::ListArray&>(array);
        const auto& ids = static_cast<const arrow::UInt64Array&>(*list.values());
        const std::int32_t begin = list.value_offset(row);
        const std::int32_t end = list.value_offset(row + 1);
        // value_offset indexes into values(), and raw_values already starts at that array's own
        // offset, so begin adds to it directly.
        status = values->AppendValues(ids.raw_values() + begin, end - begin);
      }
    }
    if (!status.ok()) return arrow_failure(info.text, status);
  }
  ArrayPtr out;
  if (auto status = builder.Finish(&out); !status.ok()) return arrow_failure(info.text, status);
  return out;
}

// A list per row of the arguments' values: the arguments side by side, then taken row-major.
Result<ArrayPtr> Evaluator::list(const FunctionInfo& info, const std::vector<arrow::Datum>& args, std::int64_t length) {
  // The list type from call_type fixes the element type that every argument is cast to.
  std::vector<TypePtr> types;
  for (const arrow::Datum& arg : args) types.push_back(arg.type());
  VLM_ASSIGN(TypePtr list_type, call_type(info, types));
  const TypePtr element = static_cast<const arrow::ListType&>(*list_type).value_type();
  const auto width = static_cast<std::int64_t>(args.size());
  arrow::ArrayVector columns;
  for (const arrow::Datum& arg : args) {
    VLM_ASSIGN(ArrayPtr array, as_array(arg, length));
    // A NULL argument becomes typed nulls of the element type so that all the columns concatenate.
    if (is_null_type(array->type()) && !is_null_type(element)) {
      auto nulls = arrow::MakeArrayOfNull(element, length, ctx.pool);
      if (!nulls.ok()) return arrow_failure(info.text, nulls.status());
      array = *nulls;
    }
    VLM_ASSIGN(arrow::Datum cast_array, cast(info, array, element));
    columns.push_back(cast_array.make_array());
  }
  ArrayPtr values;
  if (columns.empty()) {
    // list() with no arguments has no values, and every row's offsets are 0, giving empty lists.
    values = std::make_shared<arrow::NullArray>(0);
  } else {
    auto side_by_side = arrow::Concatenate(columns, ctx.pool);
    if (!side_by_side.ok()) return arrow_failure(info.text, side_by_side.status());
    arrow::Int64Builder indices(ctx.pool);
    // One index per element: length * width in all.
    if (auto status = indices.Reserve(length * width); !status.ok()) return arrow_failure(info.text, status);
    // For example, the arguments [1, 2] and [10, 20] (width 2, length 2) are joined to [1, 2, 10,
    // 20]. The indices k * length + row give [0, 2, 1, 3], so the values are [1, 10, 2, 20] and
    // the lists [[1, 10], [2, 20]].
    for (std::int64_t row = 0; row < length; ++row) {
      for (std::int64_t k = 0; k < width; ++k) indices.UnsafeAppend(k * length + row);
    }
    ArrayPtr index_array;
    if (auto status = indices.Finish(&index_array); !status.ok()) return arrow_failure(info.text, status);
    auto taken = arrow::compute::Take(*side_by_side, index_array, arrow::compute::TakeOptions::NoBoundsCheck(),
                                      &arrow_ctx);
    if (!taken.ok()) return arrow_failure(info.text, taken.status());
    values = taken->make_array();
  }
  arrow::Int32Builder offsets(ctx.pool);
  if (auto status = offsets.Reserve(length + 1); !status.ok()) return arrow_failure(info.text, status);
  // Every row holds exactly width elements, so the offsets are row * width in int32: 0, 2, 4 for
  // two rows of two.
  for (std::int64_t row = 0; row <= length; ++row) offsets.UnsafeAppend(static_cast<std::int32_t>(row * width));
  ArrayPtr offset_array;
  if (auto status = offsets.Finish(&offset_array); !status.ok()) return arrow_failure(info.text, status);
  // list_type is passed so that a list of only NULLs keeps its element type.
  auto out = arrow::ListArray::FromArrays(list_type, *offset_array, *values, ctx.pool);
  if (!out.ok()) return arrow_failure(info.text, out.status());
  return ArrayPtr(*out);
}

// --- printing -------------------------------------------------------------------------------

std::string literal_text(const arrow::Scalar& scalar) {
  // A null scalar of any type prints as NULL.
  if (!scalar.is_valid) return "NULL";
  switch (scalar.type->id()) {
    case arrow::Type::STRING: {
      std::string out = "'";
      for (char c : static_cast<const arrow::StringScalar&>(scalar).view()) {
        // Quotes and backslashes are escaped with a backslash, so it's prints as 'it\'s'.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
      }
      return out + "'";
    }
    case arrow::Type::LIST: {
      const auto& list = static_cast<const arrow::ListScalar&>(scalar);
      // A long list (a range(), a parameter of many rows) shows its first items, its length and
      // a digest of all of them: plans stay readable, and two lists show alike only when equal.
      constexpr std::int64_t kShownItems = 16;
      const std::int64_t length = list.value->length();
      std::string out = "[";
      std::uint64_t digest = 14695981039346656037ULL;
      // Every item is printed for the digest, or "?" if it can't be read, even though only the
      // first 16 are shown.
      for (std::int64_t i = 0; i < length; ++i) {
        auto element = list.value->GetScalar(i);
        const std::string text = element.ok() ? literal_text(**element) : "?";
        // A list of at most 16 items is shown whole; a longer one shows its first 16.
        if (i < kShownItems || length <= kShownItems) {
          if (i > 0) out += ", ";
          out += text;
        }
        // The digest folds in each item's text and a comma, byte by byte, so it covers the hidden
        // items as well.
        for (const char c : text + ",") digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
      }
      if (length > kShownItems) {
        char tail[64];
        // For example, a list of 20 items prints its first 16, then ", ... 20 items #" and the
        // digest as 16 hex digits.
        std::snprintf(tail, sizeof tail, ", ... %lld items #%016llx", static_cast<long long>(length),
                      static_cast<unsigned long long>(digest));
        out += tail;
      }
      return out + "]";
    }
    default:
      // Other types print as Arrow prints the scalar.
      return scalar.ToString();
  }
}

}  // namespace

ExprPtr column_ref(std::string name) {
  auto expr = std::make_shared<Expr>();
  expr->kind = Expr::Kind::kColumn;
  expr->column = std::move(name);
  return expr;
}

ExprPtr literal(std::shared_ptr<arrow::Scalar> value) {
  auto expr = std::make_shared<Expr>();
  expr->kind = Expr::Kind::kLiteral;
  // A null value is stored as a NullScalar, so literals built here always hold a scalar.
  expr->literal = value != nullptr ? std::move(value) : std::make_shared<arrow::NullScalar>();
  return expr;
}

// Built without checking the name or the arity; expr_type and evaluation check them.
ExprPtr call(std::string function, std::vector<ExprPtr> args) {
  auto expr = std::make_shared<Expr>();
  expr->kind = Expr::Kind::kCall;
  expr->function = std::move(function);
  expr->args = std::move(args);
  return expr;
}

// Types the tree from the bottom up: a call's type comes from call_type over its arguments' types.
// So the first unknown column, unknown function or bad argument anywhere in the tree becomes the
// error.
Result<std::shared_ptr<arrow::DataType>> expr_type(const Expr& expr, const arrow::Schema& schema) {
  switch (expr.kind) {
    case Expr::Kind::kColumn: {
      const int index = schema.GetFieldIndex(expr.column);
      if (index < 0) return make_error(code::kQueryUnknownVariable, "no column " + quote_name(expr.column) + " in the input");
      // Long strings (pandas' large_string) are read as strings: one string type for every function.
      if (schema.field(index)->type()->id() == arrow::Type::LARGE_STRING) return arrow::utf8();
      return schema.field(index)->type();
    }
    case Expr::Kind::kLiteral:
      // A literal without a scalar is of Arrow's null type.
      return expr.literal != nullptr ? expr.literal->type : arrow::null();
    case Expr::Kind::kCall: {
      VLM_ASSIGN(const FunctionInfo* info, checked_function(expr));
      std::vector<TypePtr> types;
      for (const ExprPtr& arg : expr.args) {
        VLM_ASSIGN(TypePtr type, expr_type(*arg, schema));
        types.push_back(std::move(type));
      }
      return call_type(*info, types);
    }
  }
  return make_error(code::kQueryType, "expression of unknown kind");
}

// May give a scalar, for example for an expression of literals only; callers that need one value
// per row use evaluate_array.
Result<arrow::Datum> evaluate(const Expr& expr, const arrow::RecordBatch& batch, ExecContext& ctx) {
  Evaluator evaluator(batch, ctx);
  return evaluator.run(expr);
}

Result<std::shared_ptr<arrow::Array>> evaluate_array(const Expr& expr, const arrow::RecordBatch& batch,
                                                     ExecContext& ctx) {
  Evaluator evaluator(batch, ctx);
  VLM_ASSIGN(arrow::Datum value, evaluator.run(expr));
  // A scalar result is broadcast to the batch's rows.
  return evaluator.as_array(value, batch.num_rows());
}

// For example, properties {"a", "b"} and the predicate x = 1 give " properties [a, b] filter (x =
// 1)", with a leading space so it can follow an operator's name.
std::string explain_fetch_and_filter(const std::vector<std::string>& properties, const Expr* predicate) {
  std::string text;
  if (!properties.empty()) {
    text += " properties [";
    for (std::size_t i = 0; i < properties.size(); ++i) text += (i > 0 ? ", " : "") + properties[i];
    text += "]";
  }
  if (predicate != nullptr) text += " filter " + expr_to_string(*predicate);
  return text;
}

std::string expr_to_string(const Expr& expr) {
  switch (expr.kind) {
    case Expr::Kind::kColumn: return expr.column;
    case Expr::Kind::kLiteral: return expr.literal != nullptr ? literal_text(*expr.literal) : "NULL";
    case Expr::Kind::kCall: break;
  }
  const FunctionInfo* info = find_function(expr.function);
  std::vector<std::string> args;
  for (const ExprPtr& arg : expr.args) args.push_back(expr_to_string(*arg));
  auto joined = [&args] {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) out += (i > 0 ? ", " : "") + args[i];
    return out;
  };
  // An unknown function still prints, as name(arguments).
  if (info == nullptr) return expr.function + "(" + joined() + ")";
  switch (info->form) {
    case Form::kInfix:
      // Infix calls are always put in parentheses, so nested ones print without ambiguity, e.g.
      // ((a + b) * c).
      if (args.size() == 2) return "(" + args[0] + " " + info->text + " " + args[1] + ")";
      break;
    case Form::kPrefix:
      if (args.size() == 1) return std::string(info->text) + args[0];
      break;
    case Form::kPostfix:
      if (args.size() == 1) return args[0] + info->text;
      break;
    // List literals print as [a, b], whatever their arity.
    case Form::kList: return "[" + joined() + "]";
    case Form::kCase: {
      std::string out = "CASE";
      // The CASE arguments pair up as WHEN and THEN, and the last one is the ELSE.
      for (std::size_t i = 0; i + 1 < args.size(); i += 2) out += " WHEN " + args[i] + " THEN " + args[i + 1];
      return out + " ELSE " + args.back() + " END";
    }
    case Form::kCall: break;
  }
  // Calls, and any form given an unexpected arity, print as text(arguments), e.g. lower(a) or
  // coalesce(a, b).
  return std::string(info->text) + "(" + joined() + ")";
}

}  // namespace velmora::exec
