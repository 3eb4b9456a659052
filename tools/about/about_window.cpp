#include "tools/about/about_window.h"

#include "common/cli_command.h"
#include "common/edition.h"
#include "common/installed_version.h"
#include "common/log.h"
#include "common/url_escape.h"
#include "common/web_locale.h"
#include "common/web_service.h"

namespace brevalt {

std::string aboutPageAddress(const std::string& base, const std::string& locale,
                             const std::string& version, std::time_t now) {
    return base + "/" + pathEscape(locale) + "/welcome/agent/about/" + pathEscape(version) +
           "?t=" + std::to_string(static_cast<long long>(now));
}

std::string termsPageAddress(const std::string& base, const std::string& locale) {
    return base + "/" + pathEscape(locale) + "/welcome/terms";
}

AboutWindow::AboutWindow(WebWindow& window) : window_(window) {}

void AboutWindow::open() {
    window_.setTitle("About Brevalt");
    window_.setFixedSize(450, 270);
    window_.navigate(aboutPageAddress(webServiceBase(), getWebLocal(),
                                      readVersion(edition().agentFile), std::time(nullptr)));
    window_.bind("terms", [this](const std::string& callId, const std::string&) {
        Infof("Press terms");
        // The address holds no blank (escaped locale, a base from the
        // settings), so it stays one argument.
        CliCommand("xdg-open " + termsPageAddress(webServiceBase(), getWebLocal()),
                   /*background=*/true);
        window_.answer(callId, true, "\"\"");
    });
}

}  // namespace brevalt
