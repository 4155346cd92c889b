// Handlers of the C family: the common set serves C trees and is the base of C++.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "core/string_pool.h"
#include "extract/baker.h"

namespace qel::handlers {

// The declared name under a declarator (through pointers, references, qualified
// names, parentheses); empty when none is found within ten steps.
std::string_view DeclaratorName(TSNode node, std::string_view source);

// The enclosing type's name for the scope node of a qualified name.
std::string_view ScopeTail(TSNode node, std::string_view source);

// Texts of the type identifiers under node, ascending and without duplicates.
std::vector<std::string_view> CollectTypeIdentifiers(TSNode node, std::string_view source);

// The handlers, one per row of the C and C++ tables; each has the NodeHandler shape.
NodeHandlerFunction HandleCStruct;
NodeHandlerFunction HandleCFunction;
NodeHandlerFunction HandleCEnum;
NodeHandlerFunction HandleCMacro;
NodeHandlerFunction HandleCInclude;
NodeHandlerFunction HandleCTypedef;
NodeHandlerFunction HandleCDeclaration;
// No symbols of their own: they walk their children, less a type that only refers to one.
NodeHandlerFunction HandleCField;    // "field_declaration"
NodeHandlerFunction HandleCTypeUse;  // parameter declarations, "type_descriptor"

NodeHandlerFunction HandleCppClass;
NodeHandlerFunction HandleCppNamespace;
NodeHandlerFunction HandleCppConcept;
NodeHandlerFunction HandleCppAlias;
NodeHandlerFunction HandleCppTemplate;

}  // namespace qel::handlers
