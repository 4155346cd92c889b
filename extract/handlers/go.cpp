#include "extract/handlers/registry.h"

namespace qel::handlers {

void RegisterGoHandlers(HandlerSet&, TSLanguage*) {}

}  // namespace qel::handlers
