#pragma once
// The manager's pictures, drawn here: the banner, the token picture of the default page, the About
// icon and the tree's seven small icons.
#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace r7k::manager {

// Pictures are drawn at `size` in device-independent pixels, with `ratio` device pixels to each: sharp
// on a scaled screen.
QPixmap BannerPixmap(QSize size, const QString& title, qreal ratio = 1.0);
// The least width of a banner that shows `title` whole beside its ornament.
int BannerMinimumWidth(const QString& title);
// The banner's height: 55 or more, as the banner's face (larger than the desktop's) needs.
int BannerHeight();
QPixmap TokenPicture(QSize size, qreal ratio = 1.0);
QIcon ManagerIcon();
// The manager's icon, drawn at each size a screen may ask for.
// The tree's image list: images 0 to 6, 16 x 16.
QIcon TreeIcon(int image);

}  // namespace r7k::manager
