#include "extract/handlers/registry.h"

namespace qel::handlers {

void RegisterRustHandlers(HandlerSet&, TSLanguage*) {}

}  // namespace qel::handlers
