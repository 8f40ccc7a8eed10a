// The module's resources: its identity and string lists, read by the host from the module itself.
#include "archicad23/host/host_api.h"

namespace {

constexpr const char* kAddOnStrings[] = {
    "Selvox Bridge 23",
    "Mračno bodů z Selvoxu přímo v půdorysu a 3D Archicadu 23. Verze 0.3.1.",
};

constexpr const char* kMenuStrings[] = {
    "Selvox Bridge",
    "Mračna bodů",
    "Vložit vybranou vrstvu z Selvoxu...",
    "Vložit viditelné vrstvy z Selvoxu...",
    "Aktualizovat vybraný objekt z Selvoxu",
    "Vložit připravený balík .svxbridge...",
    "Doplnit nastavení půdorysu do vybraného objektu",
    "O doplňku Selvox Bridge",
    "Vložit mračno bodů ze souboru...",
    "Zrušit posun počátku projektu",
};

// Developer id and local id of the add-on.
constexpr uint32_t kIdentity[] = {0x53565842u, 0x41433233u};

constexpr SvxResource kResources[] = {
    {SVX_RESOURCE_IDENTITY, 32500, 2, nullptr, kIdentity},
    {SVX_RESOURCE_STRINGS, 32000, 2, kAddOnStrings, nullptr},
    {SVX_RESOURCE_STRINGS, 32501, 10, kMenuStrings, nullptr},
};

} // namespace

extern "C" SVX_EXPORT const SvxResources SelvoxModuleResources = {3, kResources};
