#include "common/webview/webkit_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/settings.h"

namespace brevalt {
namespace {

constexpr const char* kHandlerName = "brevalt";

// Installed in every page before its own scripts run; keeps the promises of
// the page's calls until the program answers them.
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.__brevalt) return;
  var pending = {};
  var next = 1;
  window.__brevalt = {
    call: function (name, args) {
      var id = String(next++);
      return new Promise(function (resolve, reject) {
        pending[id] = { resolve: resolve, reject: reject };
        window.webkit.messageHandlers.brevalt.postMessage(
            JSON.stringify({ id: id, name: name, args: args }));
      });
    },
    settle: function (id, ok, value) {
      var p = pending[id];
      if (!p) return;
      delete pending[id];
      (ok ? p.resolve : p.reject)(value);
    }
  };
})();
)JS";

bool isIdentifier(const std::string& name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

void addUserScript(WebKitUserContentManager* manager, const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

gboolean runTask(gpointer data) {
    auto* task = static_cast<std::function<void()>*>(data);
    (*task)();
    delete task;
    return G_SOURCE_REMOVE;
}

class WebKitWindow : public WebWindow {
  public:
    explicit WebKitWindow(const WebWindowOptions& options) : trustedOrigin_(options.trustedOrigin) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        manager_ = webkit_user_content_manager_new();
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager_));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, options.inspector ? TRUE : FALSE);
        addUserScript(manager_, kBridgeScript);
        g_signal_connect(manager_, "script-message-received::brevalt",
                         G_CALLBACK(&WebKitWindow::onMessage), this);
        webkit_user_content_manager_register_script_message_handler(manager_, kHandlerName);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        // The close button ends the run; the window itself goes with the
        // object, so it is not destroyed here.
        g_signal_connect(window_, "delete-event", G_CALLBACK(&WebKitWindow::onDelete), this);
        const std::string caFile = settingString("BREVALT_CA_FILE", "");
        if (!caFile.empty()) {
            GError* error = nullptr;
            ca_ = g_tls_certificate_new_from_file(caFile.c_str(), &error);
            if (!ca_) {
                Error("CA file ", caFile, ": ", error ? error->message : "unreadable");
                g_clear_error(&error);
            }
            g_signal_connect(view_, "load-failed-with-tls-errors",
                             G_CALLBACK(&WebKitWindow::onTlsErrors), this);
        }
    }

    ~WebKitWindow() override {
        *alive_ = false;
        gtk_widget_destroy(window_);
        while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        if (ca_) g_object_unref(ca_);
    }

    void setTitle(const std::string& title) override {
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    }

    void setFixedSize(int width, int height) override {
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
        gtk_widget_set_size_request(window_, width, height);
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    }

    void navigate(const std::string& address) override {
        webkit_web_view_load_uri(view_, address.c_str());
    }

    bool bind(const std::string& name, Binding binding) override {
        if (!isIdentifier(name) || name == "__brevalt" || bindings_.count(name) > 0) return false;
        bindings_[name] = std::move(binding);
        const std::string quoted = nlohmann::json(name).dump();
        addUserScript(manager_, "window[" + quoted +
                                    "] = function () { return window.__brevalt.call(" + quoted +
                                    ", Array.prototype.slice.call(arguments)); };");
        return true;
    }

    void answer(const std::string& callId, bool ok, const std::string& resultJson) override {
        const std::string script = "window.__brevalt && window.__brevalt.settle(" +
                                   nlohmann::json(callId).dump() + ", " + (ok ? "true" : "false") +
                                   ", " + resultJson + ");";
        dispatch([alive = alive_, view = view_, script] {
            if (!*alive) return;
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
        });
    }

    void dispatch(std::function<void()> task) override {
        g_idle_add(runTask, new std::function<void()>(std::move(task)));
    }

    void terminate() override {
        dispatch([] {
            if (gtk_main_level() > 0) gtk_main_quit();
        });
    }

    void run() override {
        gtk_widget_show_all(window_);
        gtk_main();
    }

  private:
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer) {
        if (gtk_main_level() > 0) gtk_main_quit();
        return TRUE;
    }

    // With a CA file set (tests), a server whose certificate that CA issued
    // for the page's host is trusted like the HTTPS client trusts it; every
    // other certificate error still fails the load.
    static gboolean onTlsErrors(WebKitWebView* view, gchar* failingUri,
                                GTlsCertificate* certificate, GTlsCertificateFlags, gpointer data) {
        auto* self = static_cast<WebKitWindow*>(data);
        if (!self->ca_) return FALSE;
        GUri* uri = g_uri_parse(failingUri, G_URI_FLAGS_NONE, nullptr);
        if (!uri) return FALSE;
        const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
        const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
        g_uri_unref(uri);
        GSocketConnectable* identity = g_network_address_new(host.c_str(), port);
        const GTlsCertificateFlags problems =
            g_tls_certificate_verify(certificate, identity, self->ca_);
        g_object_unref(identity);
        if (problems != 0) return FALSE;
        webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                          certificate, host.c_str());
        webkit_web_view_load_uri(view, failingUri);
        return TRUE;
    }

    static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                          gpointer data) {
        static_cast<WebKitWindow*>(data)->received(result);
    }

    void received(WebKitJavascriptResult* result) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        gchar* text = jsc_value_to_string(value);
        const nlohmann::json message = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
        if (!message.is_object() || !message.contains("id") || !message["id"].is_string() ||
            !message.contains("name") || !message["name"].is_string()) {
            return;
        }
        const std::string id = message["id"];
        const std::string name = message["name"];
        const char* page = webkit_web_view_get_uri(view_);
        const std::string pageAddress = page ? page : "";
        if (!isTrustedPage(pageAddress, trustedOrigin_)) {
            Error("page call ", name, " refused from ", pageAddress);
            answer(id, false, "\"refused\"");
            return;
        }
        auto binding = bindings_.find(name);
        if (binding == bindings_.end()) {
            answer(id, false, "\"unknown function\"");
            return;
        }
        const std::string arguments =
            message.contains("args") && message["args"].is_array() ? message["args"].dump() : "[]";
        binding->second(id, arguments);
    }

    std::string trustedOrigin_;
    GtkWidget* window_ = nullptr;
    WebKitUserContentManager* manager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::map<std::string, Binding> bindings_;
    GTlsCertificate* ca_ = nullptr;
    // Answers may come after the window went; read on the main thread only.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::unique_ptr<WebWindow> createWebKitWindow(const WebWindowOptions& options) {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<WebKitWindow>(options);
}

}  // namespace brevalt
