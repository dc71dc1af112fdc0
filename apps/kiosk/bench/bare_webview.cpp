// kiosk-bare-webview: what hv-kiosk is held against: two QWebEngineViews, each page making one
// QWebChannel call, and nothing else. It prints "answered <window>" as each call arrives.
#include <cstdio>

#include <QApplication>
#include <QObject>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

// Each page reaches this object as "bare" through its web channel. The script's ping call runs
// ping() here, which prints the label, and the returned "pong" travels back to be written into the
// page. The label is kept as a pointer, not copied, so it must outlive the object; main passes
// string literals.
class Bare : public QObject {
    Q_OBJECT

public:
    explicit Bare(const char* label, QObject* parent) : QObject(parent), label_(label) {}
    Q_INVOKABLE QString ping() {
        std::printf("answered %s\n", label_);
        // Stdout is fully buffered when it goes to a pipe or file, so without the flush a reader
        // would not see the line as the call arrives.
        std::fflush(stdout);
        return QStringLiteral("pong");
    }

private:
    const char* label_;
};

const char* page_html = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="qrc:///qtwebchannel/qwebchannel.js"></script></head><body><p id="out">...</p>
<script>new QWebChannel(qt.webChannelTransport, c => c.objects.bare.ping(r => { document.getElementById('out').textContent = r; }));</script>
</body></html>)";

QWebEngineView* open(const char* label, QScreen* screen) {
    auto* view = new QWebEngineView;
    view->setScreen(screen);
    view->setGeometry(screen->availableGeometry());
    auto* channel = new QWebChannel(view);
    channel->registerObject(QStringLiteral("bare"), new Bare(label, view));
    view->page()->setWebChannel(channel);
    // The channel is set before the page loads, so qt.webChannelTransport exists when the script
    // runs.
    view->setHtml(QString::fromUtf8(page_html), QUrl(QStringLiteral("qrc:/")));
    view->show();
    return view;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const auto screens = QGuiApplication::screens();
    QWebEngineView* main = open("main", QGuiApplication::primaryScreen());
    QWebEngineView* sub = open("sub", screens.size() > 1 ? screens[1] : QGuiApplication::primaryScreen());
    const int code = QApplication::exec();
    // The views are widgets and must go before app does; each takes its channel and Bare along as
    // children.
    delete sub;
    delete main;
    return code;
}

#include "bare_webview.moc"
