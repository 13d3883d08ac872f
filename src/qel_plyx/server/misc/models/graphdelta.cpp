// The DAG update records: which components of a kernel's DAG were added,
// revised or deleted.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;
using pyglue::ModelField;

// Builds three model classes in dependency order: the component model must exist before the Dict
// type that nests it, and the update model before the top-level delta that embeds it.
PYBIND11_MODULE(graphdelta, m) {
  py::module_ builtins = pyglue::import("builtins");
  py::object text = builtins.attr("str");
  py::module_ engine_models = pyglue::import("qel_plyx_core.misc.models");
  py::module_ engine_enums = pyglue::import("qel_plyx_core.misc");
  py::object metadata_model = engine_models.attr("QelPlyxComponentMetadataModel");
  py::object summary_model = engine_models.attr("QelPlyxComponentOutputsSummaryModel");
  // One List[str] type serves both parent_ids here and deleted in the update model.
  py::object text_list = pyglue::subscript("List", text);

  // Only identifier and name are required; every other field has a default, given either as a
  // value or as a callable such as the model class itself or builtins.list.
  py::object component = pyglue::make_model(
      m, "QelPlyxGraphdeltaComponentModel", "Component information in QelPlyxDag update.",
      {
          ModelField::required("identifier", text),
          ModelField::required("name", text),
          ModelField::factory("metadata", metadata_model, metadata_model),
          // Status defaults are the members' texts, so the map form is plain JSON.
          ModelField::value("execution_status", text,
                            engine_enums.attr("QelPlyxComponentStatus").attr("INVALID").attr("value")),
          ModelField::value("diskcache_status", text,
                            engine_enums.attr("QelPlyxDiskcacheStatus").attr("UNCACHED").attr("value")),
          ModelField::value("diskcache_dir", pyglue::subscript("Optional", text), py::none()),
          ModelField::factory("summary", summary_model, summary_model),
          ModelField::factory("parent_ids", text_list, builtins.attr("list")),
      });

  // Keys are text and values are component records; the same Dict type serves both added and
  // revised.
  py::object component_map = pyglue::subscript("Dict", text, component);
  // Every field defaults through dict or list, so a record may carry only the kinds of change that
  // happened; deleted holds texts, not component records.
  py::object update = pyglue::make_model(
      m, "QelPlyxComponentUpdateModel", "Components update information in QelPlyxDag.",
      {
          ModelField::factory("added", component_map, builtins.attr("dict")),
          ModelField::factory("revised", component_map, builtins.attr("dict")),
          ModelField::factory("deleted", text_list, builtins.attr("list")),
      });

  // The update model class is the default callable for updated_components, which works because
  // every field of that model has a default.
  pyglue::make_model(
      m, "QelPlyxGraphdeltaModel",
      "Information of QelPlyxDag update based on component information change",
      {
          ModelField::required("identifier", text),
          ModelField::factory("updated_components", update, update),
      });
}
