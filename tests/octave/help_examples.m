% The example in each help file runs as written.

%!function lines = example_of (name)
%!  text = fileread (fullfile (fileparts (which ('blockfit_pack')), [name '.m']));
%!  text = strsplit (text, "\n");
%!  at = find (! cellfun (@isempty, regexp (text, '^%\s+Example')), 1);
%!  lines = {};
%!  for k = at + 1:numel (text)
%!    line = regexprep (text{k}, '^%', '');
%!    if isempty (strtrim (line))
%!      break;
%!    endif
%!    lines{end + 1} = line;
%!  endfor
%!  assert (! isempty (lines), sprintf ('%s has no example', name));
%!endfunction

%!test
%! for name = {'score', 'featsum', 'dualfit', 'quadenv', 'blockfit_pack', 'blockfit_unpack', 'blockfit_train', ...
%!         'blockfit_svm'}
%!   code = strjoin (example_of (name{1}), "\n");
%!   evalc (code);
%! endfor

%!test
%! evalc (strjoin (example_of ('dualfit'), "\n"));
%! assert (w, [1; 1/3], 1e-6);
%! assert (total, 0, 1e-12);

%!test
%! evalc (strjoin (example_of ('blockfit_train'), "\n"));
%! assert (w, [0.5; 0.5], 1e-5);
