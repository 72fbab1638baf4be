// Draws the client's images at build time: the status page's wide logo, the application icon (also
// as the Windows icon of the programs and the installer) and the toast page's emblem.
// Usage: tavo_artwork LOGO.png ICON.png EMBLEM.png ICON.ico
#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdint>
#include <cstdio>
#include <vector>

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

QImage icon_image(int size) {
  QImage img = canvas(size, size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal margin = size / 32.0;
  draw_emblem(p, QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
  p.end();
  return img;
}

bool draw_icon(const QString& file) { return icon_image(256).save(file, "PNG"); }

void put16(QByteArray& out, std::uint16_t v) {
  out.append(static_cast<char>(v & 0xff));
  out.append(static_cast<char>(v >> 8));
}
void put32(QByteArray& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// One icon image as a 32-bit DIB: the header with twice the height, the rows bottom up in BGRA, then
// the AND mask (all visible: the alpha does the masking), each mask row padded to 32 bits.
QByteArray dib(const QImage& image) {
  const QImage img = image.convertToFormat(QImage::Format_ARGB32);
  const int n = img.width();
  QByteArray out;
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(n));
  put32(out, static_cast<std::uint32_t>(2 * n));
  put16(out, 1);
  put16(out, 32);
  for (int i = 0; i < 6; ++i) put32(out, 0);
  for (int y = n - 1; y >= 0; --y) {
    const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < n; ++x) put32(out, row[x]);
  }
  out.append(QByteArray(((n + 31) / 32) * 4 * n, '\0'));
  return out;
}

// The Windows icon: each size drawn for itself (sharper than one image scaled down), the small ones
// as DIBs, 256 as PNG (how Windows stores its large size).
bool draw_windows_icon(const QString& file) {
  const std::vector<int> sizes = {16, 24, 32, 48, 64, 256};
  std::vector<QByteArray> images;
  for (const int size : sizes) {
    if (size < 256) {
      images.push_back(dib(icon_image(size)));
      continue;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!icon_image(size).save(&buffer, "PNG")) return false;
    images.push_back(png);
  }
  QByteArray out;
  put16(out, 0);
  put16(out, 1);  // an icon
  put16(out, static_cast<std::uint16_t>(sizes.size()));
  auto offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const char side = static_cast<char>(sizes[i] == 256 ? 0 : sizes[i]);
    out.append(side);
    out.append(side);
    out.append('\0');  // no palette
    out.append('\0');
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) out.append(image);
  QFile f(file);
  return f.open(QIODevice::WriteOnly) && f.write(out) == out.size();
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
  if (argc != 5) {
    std::fputs("uso: tavo_artwork LOGO.png ICONE.png EMBLEMA.png ICONE.ico\n", stderr);
    return 2;
  }
  if (!draw_logo(QString::fromLocal8Bit(argv[1])) || !draw_icon(QString::fromLocal8Bit(argv[2])) ||
      !draw_emblem_file(QString::fromLocal8Bit(argv[3])) ||
      !draw_windows_icon(QString::fromLocal8Bit(argv[4]))) {
    std::fputs("não foi possível gravar as imagens\n", stderr);
    return 1;
  }
  return 0;
}
