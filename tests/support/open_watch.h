#pragma once
// Markup from outside the program, and a watch on the file its <img> names: a view that takes the
// text as markup opens the file to lay the image out, one that shows it as text never does. The
// watch is the kernel's (inotify), so every open counts, whoever makes it.

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

class OpenWatch {
public:
    // Watches `path` for opens from now on; the file must exist.
    explicit OpenWatch(const QString& path)
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0)
            wd_ = inotify_add_watch(fd_, QFile::encodeName(path).constData(), IN_OPEN);
    }
    ~OpenWatch()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watching() const { return wd_ >= 0; }

    // The opens since the watch began or since the last call.
    int opens()
    {
        int n = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                return n;   // EAGAIN: nothing more waiting
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN)
                    ++n;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_ = -1;
    int wd_ = -1;
};

// A small picture in a folder of its own, and the text an instrument or a server could send
// naming it: bold markup and an image. Shown as text, a view holds exactly `text`.
struct HostileText {
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("FILE.png"));
    QString text = QStringLiteral("<b>x</b><img src=\"") + file + QStringLiteral("\">");

    HostileText()
    {
        QFile f(file);
        if (f.open(QIODevice::WriteOnly))
            f.write("not a picture");
    }
};

// Lays the widget's window out and paints it offscreen, as showing it would: a view that takes
// markup resolves its images here.
inline void paint_window(QWidget* widget)
{
    QWidget* window = widget->window();
    window->adjustSize();
    (void)window->grab();
}

// Lays the document out at a view's width, as a view showing it does: one that took markup resolves
// its images here.
inline void lay_out(QTextDocument* document)
{
    document->setTextWidth(600);
    (void)document->documentLayout()->documentSize();
}

// Whether the document holds an image (a view that took `<img>` as markup).
inline bool holds_image(const QTextDocument* document)
{
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().isImageFormat())
                return true;
        }
    }
    return false;
}
