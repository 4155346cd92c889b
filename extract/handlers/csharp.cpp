#include "extract/handlers/registry.h"

namespace qel::handlers {

void RegisterCSharpHandlers(HandlerSet&, TSLanguage*) {}

}  // namespace qel::handlers
