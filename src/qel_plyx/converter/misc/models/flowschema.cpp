// Models of a compiled Kubeflow pipeline (an Argo Workflow document): only the
// parts that the import reads; every other key is dropped on validation.
#include <pyglue/errortext.hpp>
#include <pyglue/pyglue.hpp>

namespace py = pybind11;
using pyglue::ModelField;

PYBIND11_MODULE(flowschema, m) {
  py::module_ builtins = pyglue::import("builtins");
  py::object text = builtins.attr("str");
  py::object new_list = builtins.attr("list");
  py::object new_dict = builtins.attr("dict");
  py::object text_list = pyglue::subscript("List", text);
  py::object text_map = pyglue::subscript("Dict", text, text);
  auto optional = [](const py::object& t) { return pyglue::subscript("Optional", t); };
  auto list_of = [](const py::object& t) { return pyglue::subscript("List", t); };
  // Keys that the converter reads but that no reply shows: a field of any
  // value, left out of dict() and json(), so a model's mapping stays the
  // document's declared part.
  py::object any = pyglue::typing("Any");
  auto read_only = [&](const char* name) {
    return ModelField::value(name, optional(any),
                             pyglue::pydantic_v1().attr("Field")(py::none(), py::arg("exclude") = true));
  };
  auto model = [&m](const char* name, const char* doc, const std::vector<ModelField>& fields) {
    return pyglue::make_model(m, name, doc, fields);
  };

  model("KfpAnnotationInputModel", "A declared pipeline input of the pipeline_spec annotation.",
        {
            ModelField::required("name", text),
            ModelField::required("type", text),
            ModelField::required("default", text),
        });

  // A parameter listed without a value carries the text "None", not null.
  py::object parameter = model("KfpParameterModel", "A named parameter with a text value.",
                               {
                                   ModelField::required("name", text),
                                   ModelField::value("value", text, py::str("None")),
                                   // Where the value comes from instead (a config map, a
                                   // secret, what a run is given): no value of the document.
                                   read_only("valueFrom"),
                               });

  py::object container = model("KfpContainerModel", "The container of a component template.",
                               {
                                   ModelField::value("args", optional(text_list), py::none()),
                                   // No command (or an empty one): the image's own
                                   // entrypoint runs, as the compiler writes a container
                                   // that gives arguments alone.
                                   ModelField::value("command", optional(text_list), py::none()),
                                   ModelField::value("env", optional(list_of(parameter)), py::none()),
                                   ModelField::required("image", text),
                               });

  // An artifact argument names its source (`from`) or holds its location:
  // a mapping (`raw: {data: ...}`, `s3: {key: ...}`, ...), beside settings
  // that are no text either (`optional: true`, `archive: {none: {}}`). The
  // converter checks the keys it reads.
  py::object any_map = pyglue::subscript("Dict", text, any);
  py::object task_arguments = model(
      "KfpTaskArgumentsModel", "The arguments that a DAG task passes to its template.",
      {
          ModelField::value("artifacts", optional(list_of(any_map)), py::none()),
          ModelField::value("parameters", optional(list_of(parameter)), py::none()),
      });

  py::object task = model("KfpTaskModel", "One task of a DAG.",
                          {
                              ModelField::required("name", text),
                              ModelField::required("template", text),
                              ModelField::value("arguments", optional(task_arguments), py::none()),
                              // Absent means no dependencies: none, not an empty list.
                              ModelField::value("dependencies", optional(text_list), py::none()),
                              // How the task runs: its condition, its loop, and the newer
                              // form of its dependencies (an expression of task names).
                              read_only("when"),
                              read_only("withItems"),
                              read_only("withParam"),
                              read_only("withSequence"),
                              read_only("depends"),
                              // The template that runs when the task ends.
                              read_only("onExit"),
                          });

  py::object dag = model("KfpDagModel", "The DAG of a template.",
                         {ModelField::required("tasks", list_of(task))});

  // A group's DAG template declares the artifacts passed into it by name
  // alone: only a container has paths.
  py::object artifact = model("KfpTemplateArtifactModel", "An input or output artifact of a template.",
                              {
                                  ModelField::required("name", text),
                                  ModelField::value("path", optional(text), py::none()),
                              });

  py::object template_parameter = model("KfpTemplateParameterModel",
                                        "A parameter that a template declares as input.",
                                        {ModelField::required("name", text)});

  py::object inputs = model("KfpTemplateInputsModel", "The inputs of a template.",
                            {
                                ModelField::value("artifacts", optional(list_of(artifact)), py::none()),
                                ModelField::value("parameters", optional(list_of(template_parameter)),
                                                  py::none()),
                            });

  py::object outputs = model("KfpTemplateOutputsModel", "The outputs of a template.",
                             {ModelField::value("artifacts", optional(list_of(artifact)), py::none())});

  py::object template_metadata = model("KfpTemplateMetadataModel", "The metadata of a template.",
                                       {
                                           ModelField::factory("annotations", text_map, new_dict),
                                           ModelField::factory("labels", text_map, new_dict),
                                       });

  std::vector<ModelField> template_fields{
      ModelField::required("name", text),
      ModelField::value("container", optional(container), py::none()),
      ModelField::value("dag", optional(dag), py::none()),
      ModelField::value("inputs", optional(inputs), py::none()),
      ModelField::value("outputs", optional(outputs), py::none()),
      ModelField::factory("metadata", template_metadata, template_metadata),
  };
  // The template kinds that run no container, in the order the converter
  // looks for them: their content becomes the component's code as comment
  // lines.
  py::tuple no_container_kinds = py::make_tuple("resource", "script", "steps", "suspend", "http", "data",
                                                "containerSet", "plugin");
  for (py::handle kind : no_container_kinds) template_fields.push_back(read_only(kind.cast<std::string>().c_str()));
  m.attr("NO_CONTAINER_KINDS") = no_container_kinds;
  py::object kfp_template =
      model("KfpTemplateModel", "One template of the pipeline: a component or a DAG.", template_fields);

  py::object pipeline_metadata = model("KfpPipelineMetadataModel", "The metadata of the pipeline document.",
                                       {
                                           ModelField::factory("annotations", text_map, new_dict),
                                           ModelField::factory("labels", text_map, new_dict),
                                           ModelField::value("generateName", text, py::str("pipeline")),
                                       });

  py::object spec_arguments = model("KfpPipelineSpecArgumentsModel", "The run arguments of the pipeline.",
                                    {
                                        ModelField::factory("parameters", list_of(parameter), new_list),
                                        // What the entrypoint's input artifacts hold.
                                        read_only("artifacts"),
                                    });

  py::object workflow_body = model("KfpPipelineSpecModel",
                                   "The workflow's body: run arguments, entrypoint and templates.",
                                   {
                                       // A Workflow without run arguments has no parameters.
                                       ModelField::factory("arguments", spec_arguments, spec_arguments),
                                       ModelField::required("entrypoint", text),
                                       ModelField::value("serviceAccountName", text, py::str("pipeline-runner")),
                                       ModelField::required("templates", list_of(kfp_template)),
                                       // The template that runs when the workflow ends.
                                       read_only("onExit"),
                                   });

  m.def(
      "validation_text",
      [](const py::object& error, const py::object& data, const py::str& where) {
        return pyglue::validation_text(error, data, where);
      },
      py::arg("error"), py::arg("data"), py::arg("where"),
      "One sentence for a validation error of these models (or the converter's others): the first failing "
      "field, named by the template, task or parameter it lies in within `data`, and what is wrong with it; "
      "`where` names `data` itself.");

  model("KfpPipelineModel", "A compiled Kubeflow pipeline.",
        {
            ModelField::value("apiVersion", text, py::str("argoproj.io/v1alpha1")),
            ModelField::value("kind", text, py::str("Workflow")),
            ModelField::factory("metadata", pipeline_metadata, pipeline_metadata),
            ModelField::required("spec", workflow_body),
        });
}
