#pragma once
// The manager's pictures, drawn here: the banner, the token picture of the default page, the About
// icon and the tree's seven small icons.
#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace r7k::manager {

QPixmap BannerPixmap(QSize size, const QString& title);
// The least width of a banner that shows `title` whole beside its ornament.
int BannerMinimumWidth(const QString& title);
QPixmap TokenPicture(QSize size);
QIcon ManagerIcon();
// The tree's image list: images 0 to 6, 16 x 16.
QIcon TreeIcon(int image);

}  // namespace r7k::manager
