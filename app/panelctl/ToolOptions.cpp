#include "app/panelctl/ToolOptions.h"

namespace panelctl {

ToolOptions& toolOptions() {
    static ToolOptions options;
    return options;
}

}  // namespace panelctl
