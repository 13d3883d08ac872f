// Models of a notebook file as the system writes it: the format's cells and
// metadata plus the canvas metadata that carries the pipeline.
#include <pyglue/pyglue.hpp>

namespace py = pybind11;
using pyglue::ModelField;

// The models are built from the inside out. Cell canvas goes into cell metadata, which goes into
// cell, which goes into notebook. Notebook canvas, kernel spec and language info go into notebook
// metadata. Each class that make_model returns becomes a field type of the next model.
PYBIND11_MODULE(notebookschema, m) {
  py::module_ builtins = pyglue::import("builtins");
  py::object text = builtins.attr("str");
  py::object flag = builtins.attr("bool");
  py::object integer = builtins.attr("int");
  py::object new_list = builtins.attr("list");
  py::object any = pyglue::typing("Any");
  py::object text_list = pyglue::subscript("List", text);
  py::object text_maps = pyglue::subscript("List", pyglue::subscript("Dict", text, text));
  // Wraps a type as Optional, and every field built with it defaults to None.
  auto optional = [](const py::object& t) { return pyglue::subscript("Optional", t); };
  // This is loaded from the nativeschema module, so that module must be importable for this one to
  // load. It is the element type of the notebook canvas "parameters".
  py::object parameter_model =
      pyglue::import("qel_plyx.converter.misc.models.nativeschema").attr("QelPlyxParameterModel");

  // Only id and name are required. Comments and parents are lists of text-to-text maps made by the
  // list factory, and isComponent defaults to true.
  py::object cell_canvas = pyglue::make_model(
      m, "JupyterCellMetadataCanvasModel", "The canvas metadata of one cell: the component it is.",
      {
          ModelField::required("id", text),
          ModelField::value("meta_id", text, py::str("")),
          ModelField::required("name", text),
          ModelField::value("isComponent", flag, py::bool_(true)),
          ModelField::value("componentType", text, py::str("CodeCell")),
          ModelField::value("headerColor", text, py::str("transparent")),
          ModelField::factory("comments", text_maps, new_list),
          ModelField::value("copiedOriginId", optional(text), py::none()),
          ModelField::value("dependencies", optional(text_list), py::none()),
          ModelField::factory("parents", text_maps, new_list),
      });

  // The canvas field is required, so a cell's metadata cannot be built without a cell canvas
  // record.
  py::object cell_metadata = pyglue::make_model(
      m, "JupyterCellMetadataModel", "The metadata of one cell.",
      {
          ModelField::value("tags", optional(pyglue::subscript("List", any)), py::none()),
          ModelField::required("canvas", cell_canvas),
      });

  // A list of lines is tried first, so a list of numbers becomes their texts.
  py::object source = pyglue::subscript("Union", text_list, text);
  // The source defaults to an empty list, and execution_count defaults to None. The metadata is
  // required and must fit the cell metadata model.
  py::object cell = pyglue::make_model(
      m, "JupyterCellModel", "One cell of the notebook.",
      {
          ModelField::required("id", text),
          ModelField::value("cell_type", text, py::str("code")),
          ModelField::factory("source", source, new_list),
          ModelField::value("execution_count", optional(integer), py::none()),
          ModelField::factory("outputs", pyglue::subscript("List", any), new_list),
          ModelField::required("metadata", cell_metadata),
      });

  // One list of ten "inherit" texts is built at load time and passed as the colorPalette default
  // value, not through a factory.
  py::list palette;
  for (int i = 0; i < 10; ++i) palette.append("inherit");
  // Parameters have no default, so every notebook canvas names its parameter records. The version
  // defaults to "1.0".
  py::object notebook_canvas = pyglue::make_model(
      m, "JupyterNotebookMetadataCanvasModel", "The canvas metadata of the whole notebook.",
      {
          ModelField::value("colorPalette", text_list, palette),
          ModelField::required("parameters", pyglue::subscript("List", parameter_model)),
          ModelField::value("version", text, py::str("1.0")),
      });

  // Every field here has a default, so calling the class with no arguments gives a complete
  // record; this is what allows it to serve as its own factory further down.
  py::object kernel_spec = pyglue::make_model(
      m, "JupyterNotebookMetadataKernelSpecModel", "The notebook format's kernel description.",
      {
          ModelField::value("display_name", text, py::str("Python 3 (ipykernel)")),
          ModelField::value("language", text, py::str("python")),
          ModelField::value("name", text, py::str("python3")),
      });

  // The codemirror_mode default, {"name": "ipython", "version": 3}, holds a number beside a text,
  // which the Dict of text to Any field allows.
  py::dict codemirror_mode;
  codemirror_mode["name"] = "ipython";
  codemirror_mode["version"] = 3;
  py::object language_info = pyglue::make_model(
      m, "JupyterNotebookMetadataLanguageInfoModel", "The notebook format's language description.",
      {
          ModelField::value("codemirror_mode", pyglue::subscript("Dict", text, any), codemirror_mode),
          ModelField::value("file_extension", text, py::str(".py")),
          ModelField::value("mimetype", text, py::str("text/x-python")),
          ModelField::value("name", text, py::str("python")),
          ModelField::value("nbconvert_exporter", text, py::str("python")),
          ModelField::value("pygments_lexer", text, py::str("ipython3")),
          // A fixed text, not the running interpreter's version.
          ModelField::value("version", text, py::str("3.8.12")),
      });

  // The kernel spec and language info classes are their own factories, so a notebook metadata
  // record given only its canvas gets both with all their default values.
  py::object notebook_metadata = pyglue::make_model(
      m, "JupyterNotebookMetadataModel", "The metadata of the whole notebook.",
      {
          ModelField::required("canvas", notebook_canvas),
          ModelField::factory("kernelspec", kernel_spec, kernel_spec),
          ModelField::factory("language_info", language_info, language_info),
      });

  // Cells and metadata are required, and the format numbers default to 4 and 5.
  pyglue::make_model(m, "JupyterNotebookModel", "A notebook with canvas metadata.",
                     {
                         ModelField::required("cells", pyglue::subscript("List", cell)),
                         ModelField::required("metadata", notebook_metadata),
                         ModelField::value("nbformat", integer, py::int_(4)),
                         ModelField::value("nbformat_minor", integer, py::int_(5)),
                     });
}
