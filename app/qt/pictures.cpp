/*
 * Draws the window's pictures with QPainter when the program runs: a logo, a vertical gradient
 * banner, a badge with three lines of text, and a square icon. The logo and the icon share
 * DrawLantern. It draws relative to an origin, so the lantern can be placed in either picture.
 * LanternIcon draws in an 80 x 80 unit space scaled to the size it is asked for. WindowIcon
 * collects that icon at seven sizes in one QIcon.
 */
#include "app/qt/pictures.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace app {
namespace {

const QColor kDeepBlue(0, 0, 64);
const QColor kMakerBlue(24, 1, 193);

// A lantern: a glowing body under a small cap, with a ring to hang it by.
// Drawn in a 68 x 72 box whose top left is at `origin`.
void DrawLantern(QPainter& painter, QPointF origin) {
  // The centre (34, 37) sits mid-width in the 68-wide box, and the glow's radius of 34 spans its
  // width. The glow fades to fully transparent orange at its rim. The body is 28 x 36 at (20, 19)
  // and ends at y 55, where the lower cap starts. The caps are 36 wide, 4 wider than the body on
  // each side. The ring's radius of 5 around y 6 ends at y 11, above the top cap at y 13.
  const QPointF centre = origin + QPointF(34, 37);
  QRadialGradient glow(centre, 34);
  glow.setColorAt(0, QColor(255, 236, 150));
  glow.setColorAt(1, QColor(255, 160, 40, 0));
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(centre, 34, 34);
  painter.setPen(QPen(QColor(230, 230, 240), 2));
  painter.setBrush(QColor(255, 214, 102));
  painter.drawRoundedRect(QRectF(origin + QPointF(20, 19), QSizeF(28, 36)), 6, 6);
  painter.setBrush(QColor(200, 200, 215));
  painter.drawRect(QRectF(origin + QPointF(16, 13), QSizeF(36, 6)));
  painter.drawRect(QRectF(origin + QPointF(16, 55), QSizeF(36, 5)));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(origin + QPointF(34, 6), 5, 5);
}

}  // namespace

QPixmap MakerLogo() {
  QPixmap logo(132, 111);
  logo.fill(kDeepBlue);
  QPainter painter(&logo);
  painter.setRenderHint(QPainter::Antialiasing);
  // An origin x of 32 centres the 68-wide lantern in the 132-wide logo: (132 - 68) / 2. The text
  // line below starts at y 78, inside the lantern's box, which runs to y 83.
  DrawLantern(painter, QPointF(32, 11));
  QFont font("Sans Serif");
  font.setPixelSize(15);
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(QRect(0, 78, 132, 24), Qt::AlignCenter, "HALVERN");
  return logo;
}

QPixmap BannerGradient() {
  // The gradient runs from y 0 to y 110, so its colour changes down the picture only. A window
  // whose banner space is wider than 1600 pixels is left without banner beyond that width.
  QPixmap banner(1600, 110);
  QPainter painter(&banner);
  QLinearGradient gradient(0, 0, 0, 110);
  gradient.setColorAt(0, kDeepBlue);
  gradient.setColorAt(1, QColor(70, 120, 230));
  painter.fillRect(banner.rect(), gradient);
  return banner;
}

QPixmap PartnerBadge() {
  QPixmap badge(187, 111);
  badge.fill(kDeepBlue);
  QPainter painter(&badge);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(180, 200, 255), 2));
  painter.setBrush(Qt::white);
  // The rounded panel is centred: (187 - 159) / 2 = 14 and (111 - 79) / 2 = 16. The three text
  // lines sit inside it at y 24, 42 and 70.
  painter.drawRoundedRect(QRectF(14, 16, 159, 79), 10, 10);
  painter.setPen(kMakerBlue);
  QFont font("Sans Serif");
  font.setPixelSize(13);
  painter.setFont(font);
  painter.drawText(QRect(14, 24, 159, 20), Qt::AlignCenter, "Microcontroller");
  font.setPixelSize(20);
  font.setBold(true);
  painter.setFont(font);
  painter.drawText(QRect(14, 42, 159, 28), Qt::AlignCenter, "PARTNER");
  font.setPixelSize(11);
  font.setBold(false);
  painter.setFont(font);
  painter.drawText(QRect(14, 70, 159, 18), Qt::AlignCenter, "design alliance");
  return badge;
}

QImage LanternIcon(int size) {
  // The ground is transparent, so the corners outside the rounded tile stay see-through.
  QImage icon(size, size, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  QPainter painter(&icon);
  painter.setRenderHint(QPainter::Antialiasing);
  // The lantern on the logo's dark blue, as a rounded tile; the 80 x 80 units
  // scale to any size.
  painter.scale(size / 80.0, size / 80.0);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kDeepBlue);
  // At 32 pixels the scale is 0.4, so the tile runs from 0.8 to 31.2. The lantern's box from 6 to
  // 74 and from 6 to 78 lies inside the tile.
  painter.drawRoundedRect(QRectF(2, 2, 76, 76), 14, 14);
  DrawLantern(painter, QPointF(6, 6));
  return icon;
}

QIcon WindowIcon() {
  QIcon icon;
  // One QIcon holds every one of these sizes, so a fitting picture can be taken for each use.
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addPixmap(QPixmap::fromImage(LanternIcon(size)));
  }
  return icon;
}

}  // namespace app
