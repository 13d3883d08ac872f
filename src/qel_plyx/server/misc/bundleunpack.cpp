// The unpacker thread: checks an uploaded cache archive against the kernel's
// current components and restores it in place of the kernel's cache folder.
#include <qelnative/bundle.hpp>

#include "cache_worker.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kStructureHint = "Hint: The pipeline structure has changed.";
constexpr const char* kCodeHint = "Hint: The component\u2019s code has changed.";
constexpr const char* kInvalidHint = "Hint: This file is an invalid cache file.";

void mismatch(py::object& self, const char* hint) {
  self.attr("_err_msg") = py::str(hint);
  self.attr("_status_code") = cache_worker::http_status("BAD_REQUEST");
}

py::object normalised(const py::object& code) {
  py::object sorted = PYGLUE_CACHED("qel_plyx_core.common", "format_with_isort")(code);
  return PYGLUE_CACHED("qel_plyx_core.common", "format_with_black")(sorted);
}

// Same components, same parents, same code up to import order and layout.
// Every shared record is examined; the last mismatch's hint is kept.
void compare_pipeline_for_import(py::object self, py::object plyx_pipeline, py::object cached_pipeline) {
  bool shared = false;
  for (py::handle id : cached_pipeline) {
    if (plyx_pipeline.contains(id)) {
      shared = true;
      break;
    }
  }
  if (!shared) mismatch(self, kStructureHint);
  py::object list_type = PYGLUE_CACHED("builtins", "list");
  py::object str_type = PYGLUE_CACHED("builtins", "str");
  for (py::handle item : cached_pipeline.attr("items")()) {
    py::object id = item[py::int_(0)], record = item[py::int_(1)];
    if (!plyx_pipeline.contains(id)) continue;
    py::object component = plyx_pipeline[id];
    py::object parents = record[py::str("parent_ids")];
    if (!py::isinstance(parents, list_type))
      throw py::type_error("\"parent_ids\" of component " + py::repr(id).cast<std::string>() +
                           " must be an array");
    if (!py::set(parents).equal(py::set(component.attr("parent_ids")))) mismatch(self, kStructureHint);
    py::object code = record[py::str("component_cell_code")];
    if (!py::isinstance(code, str_type))
      throw py::type_error("\"component_cell_code\" of component " + py::repr(id).cast<std::string>() +
                           " must be a text");
    if (!normalised(code).equal(normalised(component.attr("code")))) mismatch(self, kCodeHint);
  }
}

// The description's text parsed and checked, holding the interpreter lock
// only while it runs.
qel::bundle::Verdict check_description(py::object& self, std::string bytes) {
  py::gil_scoped_acquire gil;
  try {
    py::object text = py::bytes(bytes).attr("decode")("utf-8");
    py::object parsed = pyglue::json_loads(text);
    if (!py::isinstance<py::dict>(parsed))
      throw py::type_error("pipeline.json must hold a JSON object, not " +
                           py::str(py::type::of(parsed).attr("__name__")).cast<std::string>());
    self.attr("_compare_pipeline_for_import")(py::arg("plyx_pipeline") = self.attr("_dag_components"),
                                              py::arg("cached_pipeline") = parsed);
    py::object status = self.attr("_status_code");
    bool rejected = status.equal(cache_worker::http_status("BAD_REQUEST"));
    return rejected ? qel::bundle::Verdict::Reject : qel::bundle::Verdict::Accept;
  } catch (py::error_already_set& e) {
    // A record without one of the compared keys marks an invalid file.
    if (e.matches(PyExc_KeyError)) throw cache_worker::Failure("NOT_IMPLEMENTED", kInvalidHint);
    throw cache_worker::Failure("INTERNAL_SERVER_ERROR", py::str(e.value()).cast<std::string>());
  }
}

void run(py::object self) {
  cache_worker::run(self, [&] {
    py::object byte_obj = self.attr("_byte_obj");
    // The upload's bytes from the stream's position, without a copy: an
    // in-memory stream made over the framework's bytes hands those very
    // bytes out (its getbuffer() would copy them first).
    py::object view;
    if (py::isinstance(byte_obj, PYGLUE_CACHED("io", "BytesIO"))) {
      view = py::memoryview(byte_obj.attr("getvalue")());
      view = view[PYGLUE_CACHED("builtins", "slice")(byte_obj.attr("tell")(), py::none())];
    } else {
      view = py::memoryview(py::bytes(byte_obj.attr("read")()));
    }
    py::buffer_info upload = py::buffer(view).request();
    std::string cache_dir = cache_worker::fs_bytes(self.attr("_cache_dir"));
    qel::bundle::RestoreHooks hooks;
    hooks.check = [&](std::string description) { return check_description(self, std::move(description)); };
    hooks.extracting = [&](const std::string& fill_dir) {
      py::gil_scoped_acquire gil;
      self.attr("_fill_dir") = cache_worker::fs_text(fill_dir);
      self.attr("_status_code") = cache_worker::http_status("CONTINUE");
    };
    // The last word before the new caches go in place: an import that its
    // route gave up on writes nothing.
    hooks.proceed = [&] {
      py::gil_scoped_acquire gil;
      if (self.attr("_abandoned").cast<bool>()) return false;
      self.attr("_committing") = true;
      return true;
    };
    qel::bundle::RestoreOutcome outcome;
    try {
      py::gil_scoped_release nogil;
      outcome = qel::bundle::restore(
          {static_cast<const unsigned char*>(upload.ptr), static_cast<std::size_t>(upload.size)}, cache_dir,
          hooks);
    } catch (const qel::bundle::InvalidArchive&) {
      self.attr("_fill_dir") = self.attr("_cache_dir");
      throw cache_worker::Failure("NOT_IMPLEMENTED", kInvalidHint);
    } catch (...) {
      self.attr("_fill_dir") = self.attr("_cache_dir");  // the staging folder is gone
      throw;
    }
    self.attr("_fill_dir") = self.attr("_cache_dir");
    if (outcome == qel::bundle::RestoreOutcome::Abandoned)
      throw cache_worker::Failure("INTERNAL_SERVER_ERROR", "The import was given up before its caches were put in place.");
    if (outcome == qel::bundle::RestoreOutcome::Restored) {
      self.attr("_status_code") = cache_worker::http_status("OK");
      self.attr("_err_msg") = py::none();
    }
  });
}

}  // namespace

PYBIND11_MODULE(bundleunpack, m) {
  m.attr("PIPELINE_JSON") = "pipeline.json";
  py::dict ns;
  ns["__init__"] = pyglue::init_method(
      [](py::object self, py::object byte_obj, py::object cache_dir, py::object dag_components) {
        cache_worker::init_thread(self);
        self.attr("_byte_obj") = byte_obj;
        self.attr("_cache_dir") = cache_dir;
        self.attr("_dag_components") = dag_components;
        cache_worker::init_outcome(self);
        self.attr("_fill_dir") = cache_dir;
        self.attr("_abandoned") = false;
        self.attr("_committing") = false;
      },
      py::arg("self"), py::arg("byte_obj"), py::arg("cache_dir"), py::arg("dag_components"));
  ns["run"] = pyglue::method(&run, "run");
  ns["_compare_pipeline_for_import"] =
      pyglue::method(&compare_pipeline_for_import, "_compare_pipeline_for_import", py::arg("self"),
                     py::arg("plyx_pipeline"), py::arg("cached_pipeline"));
  // Gives the import up unless its caches are already going in place;
  // whether it was in time.
  ns["abandon"] = pyglue::method(
      [](py::object self) {
        self.attr("_abandoned") = true;
        return !self.attr("_committing").cast<bool>();
      },
      "abandon");
  ns["fill_dir"] = pyglue::property([](py::object self) { return self.attr("_fill_dir"); }, "fill_dir");
  cache_worker::add_common_members(ns);
  pyglue::make_class(m, "CacheDecompressThread", py::make_tuple(PYGLUE_CACHED("threading", "Thread")), ns,
                     "Decompress imported cache to cache directory");
}
