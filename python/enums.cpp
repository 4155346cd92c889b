#include <pybind11/pybind11.h>

#include "core/types.h"
#include "python/bindings.h"

namespace qel::python {

void BindEnums(py::module_& m) {
  py::enum_<RelationKind>(m, "RelationKind")
      .value("Inherits", RelationKind::Inherits)
      .value("DerivedBy", RelationKind::DerivedBy)
      .value("MemberOf", RelationKind::MemberOf)
      .value("HasMember", RelationKind::HasMember)
      .value("DefinedIn", RelationKind::DefinedIn)
      .value("Contains", RelationKind::Contains)
      .value("Includes", RelationKind::Includes)
      .value("IncludedBy", RelationKind::IncludedBy)
      .value("Calls", RelationKind::Calls)
      .value("CalledBy", RelationKind::CalledBy)
      .value("Returns", RelationKind::Returns)
      .value("ReturnedBy", RelationKind::ReturnedBy)
      .value("TypedAs", RelationKind::TypedAs)
      .value("TypeOf", RelationKind::TypeOf)
      .export_values();

  py::enum_<SymbolKind>(m, "SymbolKind")
      .value("Function", SymbolKind::Function)
      .value("Class", SymbolKind::Class)
      .value("Struct", SymbolKind::Struct)
      .value("Enum", SymbolKind::Enum)
      .value("Variable", SymbolKind::Variable)
      .value("Macro", SymbolKind::Macro)
      .value("Alias", SymbolKind::Alias)
      .value("Include", SymbolKind::Include)
      .value("Namespace", SymbolKind::Namespace)
      .value("Concept", SymbolKind::Concept)
      .value("Interface", SymbolKind::Interface)
      .value("File", SymbolKind::File)
      .value("Unknown", SymbolKind::Unknown)
      .export_values();
}

}  // namespace qel::python
