#include "extract/handlers/registry.h"

namespace qel::handlers {

void RegisterPythonHandlers(HandlerSet&, TSLanguage*) {}

}  // namespace qel::handlers
