// Glue between the C++ extension modules and the Python frameworks they plug
// into: real Python classes (tornado/jupyter_server handlers, pydantic models,
// threads) are assembled here from C++ callables.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace pyglue {
namespace py = pybind11;

inline py::module_ import(const char* name) { return py::module_::import(name); }

// A value made on first use and kept for the life of the process; it is
// never destroyed, since it must outlive the interpreter's shutdown order.
// Safe when several threads (the event loop, pool workers) reach it first at
// once: a thread that waits for another one to make the value waits without
// the interpreter lock, so the maker may import, run Python code and release
// the lock itself. A plain function-local static would wait for its
// initialisation while holding the lock, and the thread making it, needing
// the lock back, would never finish: the whole process stops.
// Each call site keeps a value of its own: pass a lambda written there (every
// lambda expression is a type of its own). Call it with the lock held.
template <typename Key, typename T>
py::gil_safe_call_once_and_store<T>& once_store() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<T> store;
  return store;
}
template <typename Make>
std::decay_t<std::invoke_result_t<Make&>>& once(Make&& make) {
  using T = std::decay_t<std::invoke_result_t<Make&>>;
  return once_store<std::decay_t<Make>, T>().call_once_and_store_result(make).get_stored();
}

// Looks a dotted attribute up once (see `once`) and keeps it for the life of
// the process.
#define PYGLUE_CACHED(module_name, attr_name)                                                   \
  (static_cast<const ::pybind11::object&>(::pyglue::once(                                       \
      [] { return ::pybind11::object(::pyglue::import(module_name).attr(attr_name)); })))

// A C++ callable that binds like a Python method when stored in a class body.
template <typename F, typename... Extra>
py::object method(F&& f, const char* name, Extra&&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), std::forward<Extra>(extra)...);
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (m == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

// A class's __init__ from a C++ callable taking `self` first. pybind11 treats
// any function named "__init__" as one of its own constructors, so the
// callable goes by another name.
template <typename F, typename... Extra>
py::object init_method(F&& f, Extra&&... extra) {
  return method(std::forward<F>(f), "initialize", std::forward<Extra>(extra)...);
}

// A plain function (no binding to an instance).
template <typename F, typename... Extra>
py::object function(F&& f, const char* name, Extra&&... extra) {
  return py::cpp_function(std::forward<F>(f), py::name(name), std::forward<Extra>(extra)...);
}

template <typename F, typename... Extra>
py::object class_method(F&& f, const char* name, Extra&&... extra) {
  return PYGLUE_CACHED("builtins", "classmethod")(
      function(std::forward<F>(f), name, std::forward<Extra>(extra)...));
}

// property(fget[, fset]) from C++ callables taking `self` first.
template <typename G>
py::object property(G&& getter, const char* name) {
  return PYGLUE_CACHED("builtins", "property")(function(std::forward<G>(getter), name));
}
template <typename G, typename S>
py::object property(G&& getter, S&& setter, const char* name) {
  return PYGLUE_CACHED("builtins", "property")(function(std::forward<G>(getter), name),
                                               function(std::forward<S>(setter), name));
}

// TypeError "<what> must be <expected>, not <type of value>".
[[noreturn]] inline void refuse_type(const std::string& what, const char* expected,
                                     const py::handle& value) {
  throw py::type_error(what + " must be " + expected + ", not " + Py_TYPE(value.ptr())->tp_name);
}

// The argument as str; any other type (None and bytes included) is refused
// with a TypeError naming the argument.
inline py::str require_str(const py::handle& value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) refuse_type(name, "str", value);
  return py::reinterpret_borrow<py::str>(value);
}

// The globals of the extension module being built, read at call time so that
// a global replaced from Python (a test's stand-in, a user's patch) takes
// effect. bind() it in the module's init; the module lives as long as the
// interpreter, so the reference is never released.
class ModuleGlobals {
 public:
  void bind(const py::module_& m) { module_ = new py::module_(m); }
  py::object operator()(const char* name) const { return module_->attr(name); }

 private:
  py::module_* module_ = nullptr;
};

// A method object that also takes attributes. Decorators such as IPython's
// magic_arguments set `parser`, `decorators` and `__doc__` on the function
// they decorate, which a builtin function refuses. It binds like a Python
// function when stored in a class body (bound methods forward attribute reads
// to it). The type is local to the calling extension module.
struct AttrMethod {
  py::object fn;
};
template <typename F, typename... Extra>
py::object attr_method(const py::module_& m, F&& f, const char* name, const char* doc,
                       Extra&&... extra) {
  if (!py::hasattr(m, "AttrMethod")) {
    py::class_<AttrMethod>(m, "AttrMethod", py::dynamic_attr(), py::module_local())
        .def(py::init<>())
        .def("__call__", [](const AttrMethod& self, py::args args,
                            py::kwargs kwargs) { return self.fn(*args, **kwargs); })
        .def("__get__", [](py::object self, py::object instance, py::object) -> py::object {
          if (instance.is_none()) return self;
          return PYGLUE_CACHED("types", "MethodType")(self, instance);
        }, py::arg("instance"), py::arg("owner") = py::none());
  }
  py::object obj = m.attr("AttrMethod")();
  obj.cast<AttrMethod&>().fn = function(std::forward<F>(f), name, std::forward<Extra>(extra)...);
  obj.attr("__name__") = name;
  obj.attr("__qualname__") = name;
  obj.attr("__module__") = m.attr("__name__");
  obj.attr("__doc__") = doc ? py::object(py::str(doc)) : py::none();
  return obj;
}

// tornado.web.authenticated around a method: a request without a logged-in
// user is refused before the method body runs.
inline py::object authenticated(py::object fn) {
  return PYGLUE_CACHED("tornado.web", "authenticated")(std::move(fn));
}

// Builds a real Python class in module `m`. The metaclass is that of the first
// base, so framework metaclasses (pydantic, abc) take part as in a class
// statement.
inline py::object make_class(const py::module_& m, const char* name, py::tuple bases,
                             py::dict ns, const char* doc = nullptr) {
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  if (doc != nullptr) ns["__doc__"] = doc;
  py::object meta = bases.empty() ? py::reinterpret_borrow<py::object>(
                                        reinterpret_cast<PyObject*>(&PyType_Type))
                                  : py::reinterpret_borrow<py::object>(
                                        reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
  py::object cls = meta(name, bases, ns);
  m.attr(name) = cls;
  return cls;
}

// super(cls, self): for C++ methods that extend a framework method.
inline py::object super(const py::handle& cls, const py::handle& self) {
  return PYGLUE_CACHED("builtins", "super")(cls, self);
}

// The standard JSON encoder's default form: ", " and ": " separators, members
// in map order, non-ASCII as \u escapes (so character and byte counts agree).
inline std::string json_dumps(const py::handle& obj) {
  return PYGLUE_CACHED("json", "dumps")(obj).cast<std::string>();
}
inline py::object json_loads(const py::handle& text) {
  return PYGLUE_CACHED("json", "loads")(text);
}

// callable(**kwargs) as a Python call makes it: every key must be a text (a
// call from C++ would hand other keys on unchecked).
inline py::object call_spread(const py::handle& callable, const py::dict& kwargs) {
  for (auto item : kwargs) {
    if (!PyUnicode_Check(item.first.ptr())) throw py::type_error("keywords must be strings");
  }
  return callable(**kwargs);
}

// --- settling futures whatever is thrown -------------------------------------
//
// A future that C++ code settles from a callback (a request's reply, a
// kernel's turn, a worker's slot) must be settled whatever the code throws:
// a callback that lets an error out leaves its future waiting for ever, and
// with it the request, its socket and whatever queues behind it. The event
// loop only logs such an error. So every such site settles through these.

// Raises `error` (a Python exception object) as C++ code raises a Python
// exception. Never throw the object itself: pybind11 knows it only as an
// unknown C++ exception.
[[noreturn]] inline void raise(const py::handle& error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Raises the interpreter's error for the system error `code` (an errno
// value), built as Python code builds it: OSError(code, text[, filename])
// gives the matching subclass (PermissionError for EACCES, ...), whose text
// reads "[Errno 13] Permission denied: '<filename>'". `text` defaults to the
// system's words for `code`; `filename` (the file system's bytes) is left
// out when empty. An OSError set with an error number by hand would change
// its type when the interpreter normalises it, which pybind11 reports as an
// internal mismatch in place of the error.
[[noreturn]] inline void raise_os_error(int code, const std::string& filename = {}, const char* text = nullptr) {
  py::str words(text != nullptr ? text : std::strerror(code));
  const py::object& os_error = PYGLUE_CACHED("builtins", "OSError");
  if (filename.empty()) raise(os_error(code, words));
  raise(os_error(code, words, PYGLUE_CACHED("os", "fsdecode")(py::bytes(filename))));
}

// An error caught in C++ code, as a Python exception object.
struct CaughtError {
  py::object error;
  // Thrown as a C++ exception, not raised by Python code.
  bool native = false;
  std::string text() const { return py::str(error).cast<std::string>(); }
};

// The error that `thrown` holds, as a Python exception: a Python exception,
// a Python object thrown as a C++ value, a C++ exception (through pybind11's
// own translation: py::key_error gives a KeyError, std::exception a
// RuntimeError with its text) or one of no known kind. Call it with the
// interpreter lock held.
inline CaughtError caught_error(std::exception_ptr thrown = std::current_exception()) {
  const auto runtime_error = [](const std::string& text) {
    return PYGLUE_CACHED("builtins", "RuntimeError")(text);
  };
  if (!thrown) return {runtime_error("no error was caught"), true};
  try {
    std::rethrow_exception(thrown);
  } catch (py::error_already_set& e) {
    return {e.value(), false};
  } catch (const py::handle& object) {
    if (PyExceptionInstance_Check(object.ptr())) return {py::reinterpret_borrow<py::object>(object), false};
    if (PyExceptionClass_Check(object.ptr())) return {py::reinterpret_borrow<py::object>(object)(), false};
    return {runtime_error(std::string("C++ code threw a Python value that is no exception, of type ") +
                          Py_TYPE(object.ptr())->tp_name),
            true};
  } catch (const std::exception&) {
    py::detail::try_translate_exceptions();
    if (PyErr_Occurred() == nullptr) return {runtime_error("a C++ error could not be translated"), true};
    return {py::error_already_set().value(), true};
  } catch (...) {
    return {runtime_error("C++ code threw an error of unknown kind"), true};
  }
}

namespace detail {

// The future's own `done()`: a future that is done takes no outcome.
inline bool future_done(const py::handle& future) {
  return py::bool_(future.attr("done")()).cast<bool>();
}

// Settles a future that is not done yet with `error`: a CancelledError
// cancels it, and a StopIteration (which a future refuses) goes inside a
// RuntimeError.
inline void fail_future(const py::handle& future, py::object error) {
  if (future_done(future)) return;
  if (py::isinstance(error, PYGLUE_CACHED("asyncio", "CancelledError"))) {
    future.attr("cancel")();
    return;
  }
  if (py::isinstance(error, PYGLUE_CACHED("builtins", "StopIteration"))) {
    py::object wrapped = PYGLUE_CACHED("builtins", "RuntimeError")("a step ended with StopIteration");
    wrapped.attr("__cause__") = error;
    error = wrapped;
  }
  future.attr("set_exception")(error);
}

// The last resort of a settling that itself failed (the future refused its
// outcome): the error is reported as the interpreter reports an error that
// nobody can take, and not thrown into the event loop's callback.
inline void report_unsettled(const py::handle& future) noexcept {
  try {
    CaughtError caught = caught_error();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(caught.error.ptr())), caught.error.ptr());
    PyErr_WriteUnraisable(future.ptr());
  } catch (...) {
    PyErr_Clear();
  }
}

// Settles `future` with the error being handled; call it in a catch block.
inline void fail_with_caught(const py::handle& future) noexcept {
  try {
    fail_future(future, caught_error().error);
  } catch (...) {
    report_unsettled(future);
  }
}

template <typename Body>
py::object call_for_object(Body& body) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    body();
    return py::none();
  } else {
    return py::object(body());
  }
}

}  // namespace detail

// Settles `future` with the error being handled, as `settle` does; call it
// in a catch block. Never throws.
inline void settle_caught(const py::handle& future) noexcept { detail::fail_with_caught(future); }

// Runs `body` and settles `future` (an asyncio or tornado future) with what
// it returns (None for nothing), or with whatever it throws, converted to a
// Python exception (see `caught_error`); a CancelledError cancels the
// future. A future that is already done (its waiter gave up) stays as it
// is: `body` still runs. Never throws, so it is safe in any callback.
template <typename Body>
void settle(const py::handle& future, Body&& body) noexcept {
  py::object outcome;
  try {
    outcome = detail::call_for_object(body);
  } catch (...) {
    detail::fail_with_caught(future);
    return;
  }
  try {
    if (!detail::future_done(future)) future.attr("set_result")(outcome);
  } catch (...) {
    detail::report_unsettled(future);
  }
}

// Settles `future` from an awaitable that `start` returns: once it is done,
// with what `next(its result)` gives (by `settle`). An awaitable that fails
// or is cancelled passes that on, and `next` does not run; so does an error
// thrown by `start`. `start` may return None: `next(None)` runs at once.
// Never throws.
template <typename Start, typename Next>
void settle_after(const py::object& future, Start&& start, Next next) noexcept {
  py::object awaited;
  try {
    awaited = py::object(start());
    if (!awaited.is_none()) {
      awaited = PYGLUE_CACHED("asyncio", "ensure_future")(awaited);
      awaited.attr("add_done_callback")(py::cpp_function([future, next](py::object finished) mutable {
        settle(future, [&] { return next(finished.attr("result")()); });
      }));
      return;
    }
  } catch (...) {
    detail::fail_with_caught(future);
    return;
  }
  settle(future, [&] { return next(py::none()); });
}

// Settles `future` with the outcome of the awaitable that `start` returns
// (None: settled with None at once).
template <typename Start>
void settle_after(const py::object& future, Start&& start) noexcept {
  settle_after(future, std::forward<Start>(start), [](py::object result) { return result; });
}

// A route's answer to an error that reached it: a C++ error (one that no
// Python code raised) is answered by `reply(its text)`, the route's own
// error reply, while the request is open; a Python error, and any error once
// the reply is out, is raised again for the framework to answer. Returns
// None when it answered.
template <typename Reply>
py::object answer_error(const py::handle& handler, const CaughtError& caught, Reply&& reply) {
  if (caught.native && !py::bool_(handler.attr("_finished")).cast<bool>()) {
    reply(caught.text());
    return py::none();
  }
  raise(caught.error);
}

// The version-1 interface of pydantic, whichever major version is installed.
inline const py::module_& pydantic_v1() {
  return once([] {
    try {
      return import("pydantic.v1");
    } catch (py::error_already_set&) {
      return import("pydantic");
    }
  });
}

inline py::object typing(const char* name) {
  return import("typing").attr(name);
}
// typing.X[args...]
template <typename... Args>
py::object subscript(const char* name, Args&&... args) {
  py::object generic = typing(name);
  if constexpr (sizeof...(Args) == 1) {
    return generic[py::object(std::forward<Args>(args)...)];
  } else {
    return generic[py::make_tuple(std::forward<Args>(args)...)];
  }
}

// One field of a pydantic model: its annotation and its default. A field
// without default is required; `factory` gives every record a fresh default.
struct ModelField {
  std::string name;
  py::object annotation;
  enum class Kind { Required, Value, Factory } kind = Kind::Required;
  py::object default_value = py::none();

  static ModelField required(std::string name, py::object annotation) {
    return {std::move(name), std::move(annotation), Kind::Required, py::none()};
  }
  static ModelField value(std::string name, py::object annotation, py::object v) {
    return {std::move(name), std::move(annotation), Kind::Value, std::move(v)};
  }
  static ModelField factory(std::string name, py::object annotation, py::object f) {
    return {std::move(name), std::move(annotation), Kind::Factory, std::move(f)};
  }
};

// A pydantic (version-1 interface) model class with the fields in order.
inline py::object make_model(const py::module_& m, const char* name, const char* doc,
                             const std::vector<ModelField>& fields,
                             py::object base = py::object()) {
  const auto& pd = pydantic_v1();
  if (!base) base = pd.attr("BaseModel");
  py::dict annotations;
  py::dict ns;
  for (const auto& f : fields) {
    annotations[py::str(f.name)] = f.annotation;
    switch (f.kind) {
      case ModelField::Kind::Required:
        break;
      case ModelField::Kind::Value:
        ns[py::str(f.name)] = f.default_value;
        break;
      case ModelField::Kind::Factory:
        ns[py::str(f.name)] = pd.attr("Field")(py::arg("default_factory") = f.default_value);
        break;
    }
  }
  ns["__annotations__"] = annotations;
  return make_class(m, name, py::make_tuple(base), ns, doc);
}

}  // namespace pyglue
