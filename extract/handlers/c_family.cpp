#include "extract/handlers/registry.h"

namespace qel::handlers {

void RegisterCommonHandlers(HandlerSet&, TSLanguage*) {}
void RegisterCppHandlers(HandlerSet&, TSLanguage*) {}

}  // namespace qel::handlers
