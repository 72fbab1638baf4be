// Draws the client's images at build time: the status page's wide logo, the application icon and
// the toast page's emblem. Usage: tavo_artwork LOGO.png ICON.png EMBLEM.png
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

const QColor kBrand(0xd0, 0x18, 0x20);
const QColor kBrandDark(0x9e, 0x10, 0x18);
const QColor kNavy(0x14, 0x27, 0x4e);

// The emblem: a red rounded square with a white "V" whose right arm sends out two signal arcs.
void draw_emblem(QPainter& p, const QRectF& box) {
  const qreal s = box.width();
  QLinearGradient fill(box.topLeft(), box.bottomRight());
  fill.setColorAt(0, kBrand);
  fill.setColorAt(1, kBrandDark);
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(box, s * 0.22, s * 0.22);

  QPainterPath v;
  const qreal x = box.left(), y = box.top();
  v.moveTo(x + s * 0.20, y + s * 0.24);
  v.lineTo(x + s * 0.34, y + s * 0.24);
  v.lineTo(x + s * 0.47, y + s * 0.62);
  v.lineTo(x + s * 0.60, y + s * 0.24);
  v.lineTo(x + s * 0.74, y + s * 0.24);
  v.lineTo(x + s * 0.54, y + s * 0.80);
  v.lineTo(x + s * 0.40, y + s * 0.80);
  v.closeSubpath();
  p.setBrush(Qt::white);
  p.drawPath(v);

  QPen arc(Qt::white, s * 0.045, Qt::SolidLine, Qt::RoundCap);
  p.setPen(arc);
  p.setBrush(Qt::NoBrush);
  const QPointF c(x + s * 0.74, y + s * 0.24);
  for (qreal r : {s * 0.08, s * 0.15})
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), -10 * 16, 100 * 16);
}

QImage canvas(int width, int height) {
  QImage img(width, height, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

bool draw_logo(const QString& file) {
  QImage img = canvas(966, 288);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  draw_emblem(p, QRectF(24, 24, 240, 240));
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(150);
  font.setBold(true);
  font.setLetterSpacing(QFont::PercentageSpacing, 96);
  p.setFont(font);
  p.setPen(kNavy);
  p.drawText(QRectF(300, 0, 666, 288), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Varnel"));
  p.end();
  return img.save(file, "PNG");
}

bool draw_icon(const QString& file) {
  QImage img = canvas(256, 256);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  draw_emblem(p, QRectF(8, 8, 240, 240));
  p.end();
  return img.save(file, "PNG");
}

// The toast header shows it at 18 x 18; drawn large so it stays sharp at any scale.
bool draw_emblem_file(const QString& file) {
  QImage img = canvas(571, 575);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  draw_emblem(p, QRectF(0, 2, 571, 571));
  p.end();
  return img.save(file, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc != 4) {
    std::fputs("uso: tavo_artwork LOGO.png ICONE.png EMBLEMA.png\n", stderr);
    return 2;
  }
  if (!draw_logo(QString::fromLocal8Bit(argv[1])) || !draw_icon(QString::fromLocal8Bit(argv[2])) ||
      !draw_emblem_file(QString::fromLocal8Bit(argv[3]))) {
    std::fputs("não foi possível gravar as imagens\n", stderr);
    return 1;
  }
  return 0;
}
