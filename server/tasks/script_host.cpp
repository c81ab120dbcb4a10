/*
 * Runs a script and then one call expression in a Duktape heap of its own, on a thread of its own,
 * while the caller waits and watches. Evaluate builds a ScriptEvaluation that both threads share:
 * the engine's thread binds the named objects, runs the code and leaves a value or an exception,
 * and the caller's thread serves posted work and checks the time limit and the poll. A limit that
 * is reached becomes a stop request, which the engine and Pause both look at. Exceptions of
 * members turn into script errors, and uncaught script errors back into C++ exceptions.
 */
#include "server/tasks/script_host.h"

#include <duktape.h>
#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "server/tasks/script_errors.h"

namespace vtx {

namespace {

using Clock = std::chrono::steady_clock;
// The caller waits at most this long for the engine before it looks at the limits again, so a stop
// comes up to about 50 ms late while nothing is posted.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// The names under which the engine knows the two sources, so that an error can tell them apart.
constexpr const char* kScriptFile = "script";
constexpr const char* kCallFile = "call";

// Hidden properties: the member behind a native function, and the marks of a member's failure.
constexpr const char* kMemberKey = DUK_HIDDEN_SYMBOL("vtxMember");
constexpr const char* kFailureKey = DUK_HIDDEN_SYMBOL("vtxFailure");
constexpr const char* kFailureLineKey = DUK_HIDDEN_SYMBOL("vtxLine");
constexpr const char* kFailureFileKey = DUK_HIDDEN_SYMBOL("vtxFile");

// The evaluation whose engine runs on this thread. The engine's members find their host here,
// so that concurrent evaluations never share one.
thread_local TFSScriptControl* t_current_host = nullptr;

class CurrentHostSlot {
 public:
  explicit CurrentHostSlot(TFSScriptControl* host) { t_current_host = host; }
  ~CurrentHostSlot() { t_current_host = nullptr; }
  CurrentHostSlot(const CurrentHostSlot&) = delete;
  CurrentHostSlot& operator=(const CurrentHostSlot&) = delete;
};

}  // namespace

// One run of Evaluate: shared by the caller, which supervises it, and the engine's thread.
struct ScriptEvaluation {
  struct Posted {
    const std::function<void()>* work;
    bool done = false;
    std::exception_ptr failure;
  };

  ScriptEvaluation(TFSScriptControl& host, const std::string& expression)
      : host(host), expression(expression) {}

  TFSScriptControl& host;
  const std::string& expression;
  const Clock::time_point start = Clock::now();
  std::stop_token stop;  // set first thing on the engine's thread

  std::mutex mutex;
  std::condition_variable to_caller;      // posted work or the end
  // The `_any` kind, because its waits accept a stop token, which Pause relies on.
  std::condition_variable_any to_engine;  // posted work done, or a stop
  std::deque<Posted*> posted;             // guarded by mutex
  bool finished = false;                  // guarded by mutex
  std::string value;                      // written by the engine's thread before finished
  std::exception_ptr failure;             // likewise

  void Execute(std::stop_token token);
  std::exception_ptr Supervise(std::jthread& engine);
  void RunPosted(std::unique_lock<std::mutex>& lock);
  std::exception_ptr CheckLimits();
  void Post(const std::function<void()>& work);
};

}  // namespace vtx

// Called by the engine every so many instructions: a true answer ends the running script.
extern "C" int vtx_duktape_exec_timeout_check(void* udata) {
  const auto* run = static_cast<const vtx::ScriptEvaluation*>(udata);
  // A stop request cannot be withdrawn, so the answer stays true and a script that catches the
  // resulting error is stopped again.
  return run != nullptr && run->stop.stop_requested() ? 1 : 0;
}

namespace vtx {

namespace {

// ---- Values between the engine and our members ----

ScriptObject::Arguments ReadArguments(duk_context* ctx) {
  ScriptObject::Arguments args;
  const duk_idx_t count = duk_get_top(ctx);
  for (duk_idx_t i = 0; i < count; ++i) {
    if (duk_is_undefined(ctx, i) || duk_is_null(ctx, i)) {
      args.emplace_back(std::monostate{});
    } else if (duk_is_boolean(ctx, i)) {
      args.emplace_back(duk_get_boolean(ctx, i) != 0);
    } else if (duk_is_number(ctx, i)) {
      args.emplace_back(duk_get_number(ctx, i));
    } else {
      duk_size_t length = 0;
      // The safe conversion gives the text of the error when an object's own toString throws,
      // where a plain one would raise it through this function while `args` is alive. The length
      // keeps zero bytes inside a text.
      const char* text = duk_safe_to_lstring(ctx, i, &length);
      args.emplace_back(std::string(text, length));
    }
  }
  return args;
}

void PushValue(duk_context* ctx, const ScriptValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) {
    duk_push_boolean(ctx, *b);
  } else if (const auto* n = std::get_if<double>(&value)) {
    duk_push_number(ctx, *n);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    duk_push_lstring(ctx, s->data(), s->size());
  } else {
    duk_push_undefined(ctx);
  }
}

// Finds the member behind the running native function through the pointer that PushMemberFunction
// hid in it, so one C function serves all methods. The two values it pushed are taken off again,
// which leaves the arguments as ReadArguments expects them.
const void* CurrentFunctionData(duk_context* ctx) {
  duk_push_current_function(ctx);
  duk_get_prop_string(ctx, -1, kMemberKey);
  const void* data = duk_get_pointer(ctx, -1);
  duk_pop_2(ctx);
  return data;
}

// A member failed: the script gets an error with the failure's text, marked as a member's
// failure and placed where the script called the member.
duk_ret_t ThrowMemberFailure(duk_context* ctx, const std::string& text) {
  duk_int_t line = 0;
  std::string file;
  duk_inspect_callstack_entry(ctx, -2);
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "lineNumber");
    line = duk_get_int(ctx, -1);
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "function");
    duk_get_prop_string(ctx, -1, "fileName");
    if (duk_is_string(ctx, -1)) file = duk_get_string(ctx, -1);
    duk_pop_2(ctx);
  }
  duk_pop(ctx);
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", text.c_str());
  duk_push_true(ctx);
  duk_put_prop_string(ctx, -2, kFailureKey);
  duk_push_int(ctx, line);
  duk_put_prop_string(ctx, -2, kFailureLineKey);
  duk_push_lstring(ctx, file.data(), file.size());
  duk_put_prop_string(ctx, -2, kFailureFileKey);
  return duk_throw(ctx);
}

// Runs a member and leaves its value as the one result. A C++ exception must not pass through the
// engine's C frames, so its text is kept and the script error is raised only after the catch block
// has ended: duk_throw does not come back to end it.
template <typename Call>
duk_ret_t CallMember(duk_context* ctx, Call&& call) {
  std::string failure;
  bool failed = false;
  ScriptValue result;
  try {
    result = call();
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  if (failed) return ThrowMemberFailure(ctx, failure);
  PushValue(ctx, result);
  return 1;
}

duk_ret_t CallMethod(duk_context* ctx) {
  const auto* method = static_cast<const ScriptObject::Method*>(CurrentFunctionData(ctx));
  const ScriptObject::Arguments args = ReadArguments(ctx);
  return CallMember(ctx, [&] { return method->call(args); });
}

duk_ret_t GetProperty(duk_context* ctx) {
  const auto* property = static_cast<const ScriptObject::Property*>(CurrentFunctionData(ctx));
  return CallMember(ctx, [&] { return property->get(); });
}

duk_ret_t SetProperty(duk_context* ctx) {
  const auto* property = static_cast<const ScriptObject::Property*>(CurrentFunctionData(ctx));
  const ScriptObject::Arguments args = ReadArguments(ctx);
  const ScriptValue value = args.empty() ? ScriptValue{} : args.front();
  CallMember(ctx, [&] {
    property->set(value);
    return ScriptValue{};
  });
  return 0;
}

void PushMemberFunction(duk_context* ctx, duk_c_function function, duk_idx_t args,
                        const void* member) {
  duk_push_c_function(ctx, function, args);
  // The engine keeps a bare pointer: the member must stay at its address for as long as the script
  // can call it.
  duk_push_pointer(ctx, const_cast<void*>(member));
  duk_put_prop_string(ctx, -2, kMemberKey);
}

using NamedMembers = std::vector<std::pair<std::string, ScriptObject::Members>>;

// Runs as a protected call and stacks what duk_def_prop expects in this order: key, getter, then
// setter if there is one. A property without `set` gets no setter, so an assignment to it changes
// nothing, or raises a TypeError in strict code. A second object of the same name replaces the
// first.
duk_ret_t BindObjects(duk_context* ctx, void* udata) {
  const auto& objects = *static_cast<const NamedMembers*>(udata);
  duk_push_global_object(ctx);
  for (const auto& [name, members] : objects) {
    const duk_idx_t object = duk_push_object(ctx);
    for (const auto& method : members.methods) {
      PushMemberFunction(ctx, CallMethod, DUK_VARARGS, &method);
      duk_put_prop_lstring(ctx, object, method.name.data(), method.name.size());
    }
    for (const auto& property : members.properties) {
      duk_push_lstring(ctx, property.name.data(), property.name.size());
      PushMemberFunction(ctx, GetProperty, 0, &property);
      duk_uint_t flags = DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_SET_ENUMERABLE;
      if (property.set) {
        PushMemberFunction(ctx, SetProperty, 1, &property);
        flags |= DUK_DEFPROP_HAVE_SETTER;
      }
      duk_def_prop(ctx, object, flags);
    }
    duk_put_prop_lstring(ctx, -2, name.data(), name.size());
  }
  duk_pop(ctx);
  return 0;
}

// ---- Errors of the script ----

struct ScriptFault {
  std::string description;
  int32_t number = 0;  // the engine's error kind; 0 for a member's failure or a thrown value
  bool member = false;
  std::string file;
  int line = 0;
};

// Goes by the name the error carries: TypeError gives 6, and a name outside the table, such as one
// a script made up, gives 0 and is later shown with the general exception status.
int32_t ErrorNumber(const std::string& name) {
  static constexpr std::pair<const char*, int32_t> kNumbers[] = {
      {"Error", DUK_ERR_ERROR},
      {"EvalError", DUK_ERR_EVAL_ERROR},
      {"RangeError", DUK_ERR_RANGE_ERROR},
      {"ReferenceError", DUK_ERR_REFERENCE_ERROR},
      {"SyntaxError", DUK_ERR_SYNTAX_ERROR},
      {"TypeError", DUK_ERR_TYPE_ERROR},
      {"URIError", DUK_ERR_URI_ERROR}};
  for (const auto& [known, number] : kNumbers) {
    if (name == known) return number;
  }
  return 0;
}

std::string PropertyText(duk_context* ctx, duk_idx_t object, const char* key) {
  duk_get_prop_string(ctx, object, key);
  std::string text;
  if (!duk_is_undefined(ctx, -1)) {
    duk_size_t length = 0;
    const char* bytes = duk_safe_to_lstring(ctx, -1, &length);
    text.assign(bytes, length);
  }
  duk_pop(ctx);
  return text;
}

// Reads the thrown value at index 0. The value is the script's own: its properties may run
// script code, so this runs as a protected call.
duk_ret_t ReadFault(duk_context* ctx, void* udata) {
  auto& fault = *static_cast<ScriptFault*>(udata);
  if (!duk_is_error(ctx, 0)) {
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, 0, &length);
    fault.description.assign(text, length);
    return 0;
  }
  const std::string name = PropertyText(ctx, 0, "name");
  const std::string message = PropertyText(ctx, 0, "message");
  // Asked before the kind, because a member's failure is an ordinary Error object too. Its marks
  // go with the object, so the line stays that of the member's call even when the script catches
  // and throws it again.
  fault.member = duk_has_prop_string(ctx, 0, kFailureKey) != 0;
  if (fault.member) {
    fault.description = message;
    duk_get_prop_string(ctx, 0, kFailureLineKey);
    fault.line = duk_get_int(ctx, -1);
    duk_pop(ctx);
    fault.file = PropertyText(ctx, 0, kFailureFileKey);
    return 0;
  }
  fault.number = ErrorNumber(name);
  fault.description = name == "Error" || name.empty() ? message : name + ": " + message;
  duk_get_prop_string(ctx, 0, "lineNumber");
  fault.line = duk_get_int(ctx, -1);
  duk_pop(ctx);
  fault.file = PropertyText(ctx, 0, "fileName");
  return 0;
}

// Takes the thrown value off the stack.
ScriptFault TakeFault(duk_context* ctx) {
  ScriptFault fault;
  // One value in, one out: the call replaces the thrown value by a result or by a new error, and
  // either is popped below. When reading failed, the parts filled before stay and the new error
  // serves only for a missing description.
  if (duk_safe_call(ctx, ReadFault, &fault, 1, 1) != DUK_EXEC_SUCCESS) {
    duk_size_t length = 0;
    const char* text = duk_safe_to_lstring(ctx, -1, &length);
    if (fault.description.empty()) fault.description.assign(text, length);
  }
  duk_pop(ctx);
  return fault;
}

std::string CodePart(const ScriptFault& fault) {
  if (fault.number != 0) return fmt::format(" (#{})", fault.number);
  return fmt::format(" (0x{:08X})", kScriptExceptionStatus);
}

[[noreturn]] void RaiseScriptError(const ScriptFault& fault, std::string_view prefix) {
  const std::string text = FormatText("%S%S%S. Wiersz: %D. Kolumna: %D",
                                      {prefix, fault.description, CodePart(fault), fault.line, 0});
  const int32_t code =
      fault.number != 0 ? fault.number : static_cast<int32_t>(kScriptExceptionStatus);
  throw EActiveScriptError(code, text, fault.line, 0);
}

[[noreturn]] void RaiseCallSyntax(const std::string& expression) {
  throw EOleException(kScriptCallSyntaxCode, std::string(kScriptRunPrefix) +
                                                 FormatText(kScriptCallSyntaxText, {expression}));
}

// ---- The engine ----

void FatalEngineError(void*, const char* message) {
  std::fprintf(stderr, "Błąd krytyczny silnika skryptów: %s\n", message ? message : "");
  std::abort();
}

// One heap for one evaluation, so script globals do not live on into the next. `run` becomes the
// heap's user data, which the engine passes to vtx_duktape_exec_timeout_check.
class EngineHeap {
 public:
  explicit EngineHeap(ScriptEvaluation* run)
      : ctx_(duk_create_heap(nullptr, nullptr, nullptr, run, FatalEngineError)) {
    if (ctx_ == nullptr) throw std::bad_alloc();
  }
  ~EngineHeap() { duk_destroy_heap(ctx_); }
  EngineHeap(const EngineHeap&) = delete;
  EngineHeap& operator=(const EngineHeap&) = delete;
  duk_context* Get() const { return ctx_; }

 private:
  duk_context* ctx_;
};

duk_ret_t ReadResult(duk_context* ctx, void* udata) {
  auto& text = *static_cast<std::string*>(udata);
  if (duk_is_boolean(ctx, 0)) {
    text = duk_get_boolean(ctx, 0) ? "True" : "False";
  } else if (!duk_is_undefined(ctx, 0) && !duk_is_null(ctx, 0)) {
    duk_size_t length = 0;
    const char* bytes = duk_safe_to_lstring(ctx, 0, &length);
    text.assign(bytes, length);
  }
  return 0;
}

bool Compile(duk_context* ctx, const std::string& source, const char* file, duk_uint_t flags) {
  duk_push_lstring(ctx, source.data(), source.size());
  duk_push_string(ctx, file);
  return duk_pcompile(ctx, flags) == 0;
}

void BindNamedObjects(duk_context* ctx, const NamedMembers& objects) {
  if (duk_safe_call(ctx, BindObjects, const_cast<NamedMembers*>(&objects), 0, 1) !=
      DUK_EXEC_SUCCESS) {
    throw EVTXBase("Błąd wewnętrzny SCR01 - " + TakeFault(ctx).description);
  }
  duk_pop(ctx);
}

// The script text first (its top level defines the event functions), then the call.
std::string RunScriptAndCall(duk_context* ctx, const std::string& script,
                             const std::string& expression) {
  if (!Compile(ctx, "\r\n" + script, kScriptFile, 0)) {
    RaiseScriptError(TakeFault(ctx), kScriptCompilePrefix);
  }
  if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) RaiseScriptError(TakeFault(ctx), kScriptRunPrefix);
  duk_pop(ctx);

  if (!Compile(ctx, expression, kCallFile, DUK_COMPILE_EVAL)) RaiseCallSyntax(expression);
  if (duk_pcall(ctx, 0) != DUK_EXEC_SUCCESS) {
    const ScriptFault fault = TakeFault(ctx);
    // An error that arises in the call text itself, such as a missing function, is a wrong call;
    // one from inside the function carries the script's file name. A member called straight from
    // the expression also has this file name, but its failure keeps its own text.
    if (!fault.member && fault.file == kCallFile) RaiseCallSyntax(expression);
    RaiseScriptError(fault, kScriptRunPrefix);
  }
  std::string result;
  duk_safe_call(ctx, ReadResult, &result, 1, 0);
  return result;
}

}  // namespace

// ---- The engine's thread ----

void ScriptEvaluation::Execute(std::stop_token token) {
  stop = std::move(token);
  const CurrentHostSlot slot(&host);
  std::string result;
  std::exception_ptr error;
  try {
    const EngineHeap heap(this);
    NamedMembers objects;
    for (const auto& [name, object] : host.objects_) {
      objects.emplace_back(name, object->ScriptMembers());
    }
    BindNamedObjects(heap.Get(), objects);
    result = RunScriptAndCall(heap.Get(), host.script_, expression);
  } catch (...) {
    // An exception that left the thread's function would end the process; Evaluate rethrows it on
    // the caller's thread.
    error = std::current_exception();
  }
  std::lock_guard lock(mutex);
  value = std::move(result);
  failure = error;
  finished = true;
  to_caller.notify_all();
}

// Hands work to the caller's thread and blocks the engine until it is done. This wait does not
// heed a stop request: leaving early would free the item while the caller still holds its address.
// A failure of the work is rethrown here, on the engine's thread.
void ScriptEvaluation::Post(const std::function<void()>& work) {
  Posted item{&work, false, nullptr};
  std::unique_lock lock(mutex);
  posted.push_back(&item);
  to_caller.notify_all();
  to_engine.wait(lock, [&] { return item.done; });
  if (item.failure) std::rethrow_exception(item.failure);
}

// ---- The caller's side ----

void ScriptEvaluation::RunPosted(std::unique_lock<std::mutex>& lock) {
  while (!posted.empty()) {
    Posted* item = posted.front();
    posted.pop_front();
    lock.unlock();
    std::exception_ptr error;
    try {
      (*item->work)();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    item->failure = error;
    // From here on the item is Post's again, which may return and destroy it as soon as the lock
    // is free.
    item->done = true;
    to_engine.notify_all();
  }
}

std::exception_ptr ScriptEvaluation::CheckLimits() {
  // Read anew at each check, so a limit changed during the run takes effect. With 300 the run
  // passes at 300 ms and ends from 301 on; 0 means no limit.
  const uint32_t limit = host.timeout_ms_.load();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (limit != 0 && static_cast<uint64_t>(elapsed) > limit) {
    return std::make_exception_ptr(EOSError(ETIMEDOUT, std::string(kScriptTimedOutText)));
  }
  if (host.poll_) {
    try {
      host.poll_();
    } catch (...) {
      return std::current_exception();
    }
  }
  return nullptr;
}

// Serves the engine's posted work and watches the limits until the engine's thread ends. The
// answer is why the evaluation was ended, if it was.
std::exception_ptr ScriptEvaluation::Supervise(std::jthread& engine) {
  std::exception_ptr reason;
  std::unique_lock lock(mutex);
  for (;;) {
    to_caller.wait_for(lock, kPollInterval, [&] { return finished || !posted.empty(); });
    RunPosted(lock);
    if (finished) return reason;
    // After a stop request the loop goes on serving work until the engine ends, or an engine
    // blocked in Post would never get there. The first reason stays.
    if (reason) continue;
    lock.unlock();
    reason = CheckLimits();
    if (reason) engine.request_stop();
    lock.lock();
  }
}

// ---- TFSScriptControl ----

TFSScriptControl::TFSScriptControl() = default;
TFSScriptControl::~TFSScriptControl() = default;

// Keeps the address only; the object has to outlive every Evaluate of this host.
void TFSScriptControl::AddNamedObject(std::string name, ScriptObject& object) {
  objects_.emplace_back(std::move(name), &object);
}

// Negative values are kept as large unsigned ones: -1 becomes 4294967295 ms, over 49 days, and
// Timeout gives -1 back.
void TFSScriptControl::SetTimeout(int32_t ms) {
  timeout_ms_.store(static_cast<uint32_t>(ms));
}

int32_t TFSScriptControl::Timeout() const {
  return static_cast<int32_t>(timeout_ms_.load());
}

// Blocks until the engine's thread has ended. std_out_ is emptied again only after a success, so
// after an exception it still holds what the run left there.
std::string TFSScriptControl::Evaluate(const std::string& expression) {
  if (!SameTextNoCase(language_, kScriptLanguageJScript)) {
    throw EOleException(kScriptUnknownLanguageCode, std::string(kScriptUnknownLanguageText));
  }
  std_out_.clear();
  ScriptEvaluation run(*this, expression);
  // Set before the thread starts and reset after it has ended, because Pause, RunOnCaller and the
  // time query reach the evaluation through it.
  running_ = &run;
  std::exception_ptr reason;
  {
    // The end of this block joins the thread; from then on the value and the failure can be read
    // without the lock.
    std::jthread engine([&run](std::stop_token token) { run.Execute(std::move(token)); });
    reason = run.Supervise(engine);
  }
  running_ = nullptr;
  // Comes first, because a stopped script may end with an engine error of its own that would hide
  // the timeout or the cancellation.
  if (reason) std::rethrow_exception(reason);
  if (run.failure) std::rethrow_exception(run.failure);
  std_out_.clear();
  return run.value;
}

TFSScriptControl* TFSScriptControl::Current() {
  return t_current_host;
}

bool TFSScriptControl::Ending() const {
  return running_ != nullptr && running_->stop.stop_requested();
}

std::stop_token TFSScriptControl::StopToken() const {
  return running_ != nullptr ? running_->stop : std::stop_token();
}

bool TFSScriptControl::Pause(std::chrono::milliseconds time) {
  if (running_ == nullptr) {
    std::this_thread::sleep_for(time);
    return true;
  }
  std::unique_lock lock(running_->mutex);
  // The condition is never true, so a notification for posted work does not cut the pause short;
  // the time or a stop request does. The mutex is free during the wait, which lets the caller go
  // on supervising.
  running_->to_engine.wait_for(lock, running_->stop, time, [] { return false; });
  return !running_->stop.stop_requested();
}

int32_t TFSScriptControl::RemainingMs() const {
  const uint32_t limit = timeout_ms_.load();
  if (limit == 0 || limit > static_cast<uint32_t>(INT32_MAX) || running_ == nullptr)
    return INT32_MAX;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - running_->start).count();
  // With a limit of 300, 180 ms remain after 120 ms, and 0 after 400.
  return static_cast<int32_t>(std::max<int64_t>(0, static_cast<int64_t>(limit) - elapsed));
}

void TFSScriptControl::RunOnCaller(const std::function<void()>& work) {
  // On the caller's own thread the work runs at once: posting from there would wait for a thread
  // that is itself waiting.
  if (running_ == nullptr || t_current_host != this) {
    work();
    return;
  }
  running_->Post(work);
}

// ---- Values ----

bool IsOmitted(const ScriptValue& value) {
  return std::holds_alternative<std::monostate>(value);
}

std::string ScriptText(const ScriptValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* n = std::get_if<double>(&value)) {
    // Whole numbers print without a fraction, 3.0 as 3. The bound of 1e15 keeps the cast in range
    // and every such whole number exact.
    if (std::isfinite(*n) && *n == std::trunc(*n) && std::fabs(*n) < 1e15) {
      return std::to_string(static_cast<int64_t>(*n));
    }
    return fmt::format("{}", *n);
  }
  return {};
}

int32_t ScriptInt(const ScriptValue& value, int32_t omitted) {
  if (IsOmitted(value)) return omitted;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? -1 : 0;
  double number = 0;
  if (const auto* n = std::get_if<double>(&value)) {
    number = *n;
  } else {
    const std::string text = Trim(std::get<std::string>(value));
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // The whole trimmed text has to be a number: ` 12 ` gives 12, while `12a` stops at the a and
    // fails, as an empty text does.
    if (text.empty() || *end != '\0') {
      throw EVTXIvalidArgument(FormatText("Niepoprawna liczba całkowita: \"%S\"", {text}));
    }
  }
  // Tested before the cast, which is undefined for a double outside the range; within it the
  // fraction is cut, so 2.9 gives 2 and -2.9 gives -2.
  if (!std::isfinite(number) || number < INT32_MIN || number > INT32_MAX) {
    throw EVTXIvalidArgument(FormatText("Liczba poza zakresem: %S", {ScriptText(value)}));
  }
  return static_cast<int32_t>(number);
}

bool ScriptBool(const ScriptValue& value, bool omitted) {
  if (IsOmitted(value)) return omitted;
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* n = std::get_if<double>(&value)) return *n != 0;
  const std::string text = Trim(std::get<std::string>(value));
  if (SameTextNoCase(text, "true")) return true;
  if (SameTextNoCase(text, "false") || text.empty()) return false;
  // Other text has to be a number: `2` is true, `0` false, and a word raises the error of
  // ScriptInt.
  return ScriptInt(value, 0) != 0;
}

}  // namespace vtx
