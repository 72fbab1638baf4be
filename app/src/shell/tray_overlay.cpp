// Tray badges: a coloured disc with a white ring (it must read on light and dark panels alike) and
// a white sign: a tick (direct), a padlock (tunnel), a cloud, a cross (no access), dots (checking).
#include "app/src/shell/tray_overlay.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tavo {
namespace {

// A state string is first reduced to one of five badge names, and that name then picks both the
// disc colour and the sign painted over the base icon. The names are plain strings compared
// separately in the colour choice, the sign choice and the name lookup, so a new badge must be
// added to all three. A name missing from the first two gets the amber disc with dots. Nothing is
// kept between calls: each icon is painted afresh.
QColor badge_colour(const QString& overlay) {
  if (overlay == QLatin1String("direto")) return {0x05, 0x96, 0x69};
  if (overlay == QLatin1String("tunel")) return {0x25, 0x63, 0xeb};
  if (overlay == QLatin1String("nuvem")) return {0x02, 0x84, 0xc7};
  if (overlay == QLatin1String("sem-acesso")) return {0x11, 0x18, 0x27};
  return {0xb4, 0x53, 0x09};
}

// Every offset and pen width is a fraction of the disc's width from its centre, so the sign scales
// with the badge. The painter's pen and brush are left changed.
void draw_sign(QPainter& p, const QString& overlay, const QRectF& disc) {
  const qreal s = disc.width();
  const QPointF c = disc.center();
  QPen pen(Qt::white, s * 0.13, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (overlay == QLatin1String("direto")) {
    QPainterPath tick;
    tick.moveTo(c.x() - s * 0.24, c.y() + s * 0.01);
    tick.lineTo(c.x() - s * 0.07, c.y() + s * 0.18);
    tick.lineTo(c.x() + s * 0.25, c.y() - s * 0.17);
    p.drawPath(tick);
  } else if (overlay == QLatin1String("tunel")) {
    p.setPen(QPen(Qt::white, s * 0.10, Qt::SolidLine, Qt::RoundCap));
    // Qt counts angles in sixteenths of a degree, so 180 * 16 is the upper half circle. Its ends
    // lie 0.13 s above the centre, and their round caps reach into the body, which starts at 0.10
    // s.
    p.drawArc(QRectF(c.x() - s * 0.14, c.y() - s * 0.30, s * 0.28, s * 0.34), 0, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(c.x() - s * 0.22, c.y() - s * 0.10, s * 0.44, s * 0.34), s * 0.05, s * 0.05);
  } else if (overlay == QLatin1String("nuvem")) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    QPainterPath cloud;
    cloud.setFillRule(Qt::WindingFill);  // the overlapping puffs are one shape, not holes
    cloud.addEllipse(QPointF(c.x() - s * 0.13, c.y() + s * 0.05), s * 0.14, s * 0.14);
    cloud.addEllipse(QPointF(c.x() + s * 0.04, c.y() - s * 0.05), s * 0.18, s * 0.18);
    cloud.addEllipse(QPointF(c.x() + s * 0.17, c.y() + s * 0.07), s * 0.12, s * 0.12);
    cloud.addRoundedRect(QRectF(c.x() - s * 0.27, c.y() + s * 0.02, s * 0.56, s * 0.17), s * 0.08, s * 0.08);
    p.drawPath(cloud);
  } else if (overlay == QLatin1String("sem-acesso")) {
    pen.setColor(QColor(0xf8, 0x71, 0x71));
    // The painter holds its own copy of the pen, so the new colour needs a second setPen.
    p.setPen(pen);
    p.drawLine(QPointF(c.x() - s * 0.17, c.y() - s * 0.17), QPointF(c.x() + s * 0.17, c.y() + s * 0.17));
    p.drawLine(QPointF(c.x() + s * 0.17, c.y() - s * 0.17), QPointF(c.x() - s * 0.17, c.y() + s * 0.17));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    for (const qreal dx : {-0.2, 0.0, 0.2}) p.drawEllipse(QPointF(c.x() + s * dx, c.y()), s * 0.07, s * 0.07);
  }
}

QPixmap draw(const QIcon& base, const QString& overlay, int size) {
  QPixmap out(size, size);
  // A new pixmap's pixels are undefined until filled.
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing);
  base.paint(&p, QRect(0, 0, size, size));
  // The badge takes the lower right 55 %: legible at 16 px, the brand still visible.
  const qreal d = size * 0.55;
  const QRectF ring(size - d, size - d, d, d);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(ring);
  const qreal inset = d * 0.09;
  // For size 16, d is 8.8 and the inset about 0.8, leaving a disc about 7.2 wide inside the white
  // ring.
  const QRectF disc = ring.adjusted(inset, inset, -inset, -inset);
  p.setBrush(badge_colour(overlay));
  p.drawEllipse(disc);
  draw_sign(p, overlay, disc);
  return out;
}

}  // namespace

// The match is exact and case-sensitive; an empty state also gives "verificando".
QString tray_overlay_name(std::string_view state) {
  for (const char* known : {"direto", "tunel", "nuvem", "sem-acesso"})
    if (state == known) return QString::fromLatin1(known);
  return QStringLiteral("verificando");
}

QIcon tray_icon_with_overlay(const QIcon& base, const QString& overlay) {
  QIcon icon;
  // Each size is painted on its own, so strokes are not blurred by scaling one pixmap.
  for (const int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(draw(base, overlay, size));
  return icon;
}

}  // namespace tavo
