#pragma once
// The pages behind the tree's items, by page number. Each page kind registers its factory; a number
// without one shows nothing when chosen (the window only closes its current page).
#include <QWidget>

namespace r7k::manager {

class CMainDlg;
using PageFactory = QWidget* (*)(CMainDlg* window);

void RegisterPage(int page, PageFactory factory);
PageFactory FindPage(int page);

}  // namespace r7k::manager
