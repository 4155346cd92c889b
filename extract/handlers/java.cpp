#include "extract/handlers/registry.h"

namespace qel::handlers {

void RegisterJavaHandlers(HandlerSet&, TSLanguage*) {}

}  // namespace qel::handlers
