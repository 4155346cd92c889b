// Handlers of Python trees: definitions nest through class bodies only, and a
// function's calls come from a bounded scan of its body.
#pragma once


#include "extract/baker.h"

namespace qel::handlers {

NodeHandlerFunction HandlePythonFunction;    // "function_definition"
NodeHandlerFunction HandlePythonClass;       // "class_definition"
NodeHandlerFunction HandlePythonImport;      // "import_statement"
NodeHandlerFunction HandlePythonImportFrom;  // "import_from_statement"
NodeHandlerFunction HandlePythonDecorated;   // "decorated_definition"
NodeHandlerFunction HandlePythonAssignment;  // "assignment"

}  // namespace qel::handlers
