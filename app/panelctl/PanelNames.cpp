#include "app/panelctl/PanelNames.h"

#include <memory>
#include <sys/stat.h>

#include "app/faces/cPanelDescription.h"
#include "app/faces/cPanelFaces.h"
#include "app/panelctl/Report.h"
#include "app/panelctl/ToolOptions.h"

namespace panelctl {

namespace {

std::unique_ptr<cPanelDescription> readDescription() {
    const std::string given = toolOptions().config;
    const std::string path = given.empty() ? cPanelFaces::kDefaultPath : given;
    struct stat found {};
    // Most boards keep the shipped defaults, which name nothing; only a file given by name
    // must be there.
    if (given.empty() && stat(path.c_str(), &found) != 0) return nullptr;
    auto description = std::make_unique<cPanelDescription>();
    std::string problem;
    if (!description->load(path, problem)) {
        reportNote("panel description: " + problem + "; events are shown without names");
        return nullptr;
    }
    return description;
}

}  // namespace

const std::string& panelName(const panel::Message& message) {
    static const std::string kNone;
    static const std::unique_ptr<cPanelDescription> description = readDescription();
    return description ? description->nameOf(message) : kNone;
}

}  // namespace panelctl
