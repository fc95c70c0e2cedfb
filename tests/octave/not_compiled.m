% Each plug-in's help file is a function that says the plug-in is not
% compiled; a compiled plug-in in the same folder runs instead of it.

%!test
%! for name = {'score', 'featsum', 'dualfit', 'quadenv'}
%!   assert (exist (name{1}), 3);    % the compiled plug-in is what runs
%! endfor

%!test
%! here = fileparts (which ('blockfit_pack'));
%! scratch = tempname ();
%! mkdir (scratch);
%! unwind_protect
%!   copyfile (fullfile (here, 'score.m'), scratch);
%!   addpath (scratch);               % ahead of the toolbox folder
%!   try
%!     score (1, single (0), 1);
%!     error ('the help file ran without refusing');
%!   catch err
%!     assert (err.identifier, 'blockfit:notCompiled');
%!     assert (err.message, 'score is not compiled: run blockfit_compile');
%!   end_try_catch
%!   assert (! isempty (strfind (help ('score'), 'Dot products of selected')));
%! unwind_protect_cleanup
%!   rmpath (scratch);
%!   confirm_recursive_rmdir (false, 'local');
%!   rmdir (scratch, 's');
%! end_unwind_protect
%! assert (exist ('score'), 3);
