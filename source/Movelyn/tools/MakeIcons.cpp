// Draws the images of the screens into a directory (run by the build).
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Side of the square images in pixels. The drawings use absolute coordinates around the centre
// (64, 64), so another size would crop them or leave a margin, not scale them.
constexpr int kSize = 128;

bool save(const QString& dir, const char* name, const std::function<void(QPainter&)>& draw) {
    QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels; cleared first, whatever a drawing leaves untouched
    // stays transparent.
    image.fill(Qt::transparent);
    {
        // The painter lives in its own block because it must be done with the image before the
        // image is saved.
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        draw(p);
    }
    if (!image.save(dir + "/" + name, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", name);
        return false;
    }
    return true;
}

void radar(QPainter& p, int frame) {
    const QPointF c(64, 64);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(12, 48, 28));
    p.drawEllipse(c, 60, 60);
    p.setPen(QPen(QColor(60, 200, 110), 2));
    p.setBrush(Qt::NoBrush);
    for (int r : {20, 40, 58}) p.drawEllipse(c, r, r);
    p.drawLine(QPointF(4, 64), QPointF(124, 64));
    p.drawLine(QPointF(64, 4), QPointF(64, 124));
    // the sweep, a quarter turn per frame
    QConicalGradient sweep(c, -90.0 * frame);
    // Gradient positions run counter-clockwise from the start angle, so the glow fades over the
    // quarter turn behind the line and the other three quarters stay clear.
    sweep.setColorAt(0.0, QColor(120, 255, 160, 220));
    sweep.setColorAt(0.25, QColor(120, 255, 160, 0));
    sweep.setColorAt(1.0, QColor(120, 255, 160, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(sweep);
    p.drawEllipse(c, 58, 58);
    // The same angle in radians, with y negated because it grows downwards. Frame 1 gives -90
    // degrees, so the line ends at (64, 122), straight down: the frames turn clockwise.
    double a = -M_PI / 2.0 * frame;
    p.setPen(QPen(QColor(180, 255, 200), 3));
    p.drawLine(c, c + QPointF(58 * std::cos(a), -58 * std::sin(a)));
}

// Leaves the painter with no pen and a white brush; Info.png draws its dot and bar with them.
void badge(QPainter& p, QColor color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(64, 64), 58, 58);
    p.setBrush(Qt::white);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        // The bytes need a variable of their own: save takes a bare pointer that must stay valid
        // until it returns.
        QByteArray name = "radar" + QByteArray::number(i + 1) + ".png";
        // &= does not short-circuit, so after a failed image the others are still drawn and
        // written.
        ok &= save(dir, name.constData(), [i](QPainter& p) { radar(p, i); });
    }
    ok &= save(dir, "Warning.png", [](QPainter& p) {
        QPainterPath tri;
        tri.moveTo(64, 8);
        tri.lineTo(122, 116);
        tri.lineTo(6, 116);
        tri.closeSubpath();
        p.setPen(QPen(QColor(120, 80, 0), 3));
        p.setBrush(QColor(250, 200, 40));
        p.drawPath(tri);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 30, 0));
        p.drawRoundedRect(QRectF(58, 38, 12, 48), 5, 5);
        p.drawEllipse(QPointF(64, 100), 7, 7);
    });
    ok &= save(dir, "Info.png", [](QPainter& p) {
        badge(p, QColor(40, 110, 220));
        p.drawEllipse(QPointF(64, 36), 8, 8);
        p.drawRoundedRect(QRectF(57, 54, 14, 46), 5, 5);
    });
    ok &= save(dir, "No.png", [](QPainter& p) {
        badge(p, QColor(210, 40, 40));
        p.setPen(QPen(Qt::white, 14, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(40, 40), QPointF(88, 88));
        p.drawLine(QPointF(88, 40), QPointF(40, 88));
    });
    ok &= save(dir, "refresh_icon.png", [](QPainter& p) {
        badge(p, QColor(40, 160, 80));
        p.setPen(QPen(Qt::white, 10, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Qt takes arc angles in sixteenths of a degree: from 60 degrees counter-clockwise through
        // 280 to 340. The arrow head sits at the 60 degree end of the gap.
        p.drawArc(QRectF(30, 30, 68, 68), 60 * 16, 280 * 16);
        QPainterPath head;
        head.moveTo(84, 22);
        head.lineTo(100, 44);
        head.lineTo(74, 46);
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawPath(head);
    });
    ok &= save(dir, "plug_your_movelyn.png", [](QPainter& p) {
        // the armband
        p.setPen(QPen(QColor(60, 60, 70), 4));
        p.setBrush(QColor(90, 90, 105));
        p.drawRoundedRect(QRectF(8, 40, 62, 48), 14, 14);
        p.setBrush(QColor(30, 200, 220));
        p.drawRoundedRect(QRectF(22, 52, 34, 24), 5, 5);
        // the cable and its plug
        p.setPen(QPen(QColor(40, 40, 40), 6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(70, 64), QPointF(92, 64));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(160, 160, 170));
        p.drawRect(QRectF(92, 52, 22, 24));
        p.setBrush(QColor(60, 60, 60));
        p.drawRect(QRectF(114, 56, 10, 16));
    });
    return ok ? 0 : 1;
}
