#include "extract/handlers/registry.h"

namespace qel::handlers {

void RegisterJsCoreHandlers(HandlerSet&, TSLanguage*) {}
void RegisterJsHandlers(HandlerSet&, TSLanguage*) {}
void RegisterTsHandlers(HandlerSet&, TSLanguage*) {}
void RegisterTsxHandlers(HandlerSet&, TSLanguage*) {}

}  // namespace qel::handlers
